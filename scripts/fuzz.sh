#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# makes their seed corpora with the project's writers and runs every target for a bounded
# time; fails when any target finds anything (a crash, a sanitizer report, a leak, a slow or
# oversized unit, an assertion).
#
#   bash scripts/fuzz.sh                   every target, 30 s each
#   FUZZ_SECONDS=300 bash scripts/fuzz.sh  longer runs
#   FUZZ_TARGETS="fuzz_peg fuzz_asm_load" bash scripts/fuzz.sh
#   FUZZ_JOBS=1 bash scripts/fuzz.sh       one target at a time (default: all at once,
#                                          at most JOBS, or one per processor)
#
# Corpora grow in build/fuzz/corpus/<target> and are kept between runs; findings land in
# build/fuzz/findings/<target>/ with the log of the run beside them. A finding is replayed
# with `build/fuzz/fuzz/<target> <file>`.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-30}"
jobs="${FUZZ_JOBS:-${JOBS:-$(nproc)}}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQTOOL_FUZZ=ON -DQTOOL_TESTS=OFF -DQTOOL_SANITIZE=OFF > /dev/null
cmake --build "$build" --target fuzz_targets -j "${JOBS:-$(nproc)}"

targets="${FUZZ_TARGETS:-$(cat "$build/fuzz/fuzz_targets.txt" | tr ';' ' ')}"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds" > "$build/make_seeds.log" 2>&1 || {
  cat "$build/make_seeds.log"
  echo "fuzz: the seed corpora could not be made" >&2
  exit 1
}

# The corpus folder a target's seeds come from.
seed_folder() {
  case "$1" in
    fuzz_packfile_mount | fuzz_extract | fuzz_verify) echo packfile ;;
    fuzz_asm_load) echo asm ;;
    fuzz_peg) echo peg ;;
    fuzz_q_file_header) echo q_file_header ;;
    fuzz_arguments) echo arguments ;;
    fuzz_qdir) echo qdir ;;
    fuzz_console_script) echo console_script ;;
    *) echo "$1" ;;
  esac
}

# Inputs a target starts from are at most this long.
max_length() {
  case "$1" in
    fuzz_packfile_mount | fuzz_extract | fuzz_verify) echo 65536 ;;
    fuzz_arguments) echo 1024 ;;
    *) echo 16384 ;;
  esac
}

# The readers that take a path write their input to a file; a memory-backed folder keeps
# that cheap. Every target has a folder of its own, emptied before and after.
scratch_root=/dev/shm
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root="$build"
scratch="$(mktemp -d "$scratch_root/qtool_fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

run_target() {
  local target="$1"
  local corpus="$build/corpus/$target"
  local findings="$build/findings/$target"
  local seed_dir="$seeds/$(seed_folder "$target")"
  mkdir -p "$corpus" "$findings" "$scratch/$target" "$seed_dir"
  # -close_fd_mask=1: the tool's own lines on standard output would drown the reports.
  rm -f "$findings/last_run.status"
  set +e
  FUZZ_TMPDIR="$scratch/$target" UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}" \
    "$build/fuzz/$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len="$(max_length "$target")" \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "$seed_dir" > "$findings/last_run.log" 2>&1
  echo $? > "$findings/last_run.status"
}

status=0
names=()
running=0
for target in $targets; do
  if [ ! -x "$build/fuzz/$target" ]; then
    echo "fuzz: no target $target" >&2
    status=1
    continue
  fi
  echo "== fuzz: $target for ${seconds}s"
  run_target "$target" &
  names+=("$target")
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done

wait
for target in "${names[@]}"; do
  log="$build/findings/$target/last_run.log"
  if [ "$(cat "$build/findings/$target/last_run.status" 2>/dev/null)" = 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $target clean ($runs runs)"
  else
    status=1
    echo "fuzz: $target FOUND SOMETHING; log: $log" >&2
    grep -E 'ERROR|SUMMARY|fuzz:|Test unit written' "$log" | head -20 >&2 || true
  fi
done
exit $status
