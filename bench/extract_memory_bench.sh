#!/usr/bin/env bash
# Peak resident memory and time of extracting large compressed images: a condensed level-9
# packfile with an 800 MiB image and a per-entry level-9 packfile with one 512 MiB entry
# (target: under 64 MiB each, no slower than the tool before). With a baseline tool (the
# landed main, say) both are run side by side and their files compared.
#   bash bench/extract_memory_bench.sh [qtool] [runs] [baseline_qtool]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
qtool="$(realpath "${1:-build/default/tool/qtool}")"
runs="${2:-3}"
baseline="${3:-}"
maker="$(realpath "$(dirname "$qtool")/../bench/make_packfile")"
work="$(mktemp -d /tmp/qtool_extract_XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Compressible bytes: words and numbers, like crunched text data.
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
r = random.Random(7)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 10))) for _ in range(5000)]
piece = b" ".join(r.choice(words) for _ in range(400000)) + b"\n"
def write(name, size):
    with open(os.path.join(work, name), "wb") as f:
        left = size
        while left > 0:
            chunk = piece[: min(left, len(piece))]
            f.write(chunk)
            left -= len(chunk)
for i in range(8):
    write("part%d.bin" % i, 100 << 20)
write("whole.bin", 512 << 20)
PY
cd "$work"
"$maker" "$work/image.str2_pc" 1 9 8 part*.bin
"$maker" "$work/entry.qpp_pc" 0 9 8 whole.bin
printf 'condensed packfile %.1f MB (image 800 MiB), per-entry packfile %.1f MB (one 512 MiB entry)\n' \
  "$(echo "$(stat -c %s image.str2_pc) / 1000000" | bc -l)" "$(echo "$(stat -c %s entry.qpp_pc) / 1000000" | bc -l)"

measure() {
  local tool="$1" packfile="$2" out="$3" times="$work/times" peak
  : > "$times"
  for _ in $(seq "$runs"); do
    rm -rf "$out"; mkdir "$out"
    time_it "$tool" -working_dir "$out" -extract_packfile "$packfile" >> "$times"
  done
  rm -rf "$out"; mkdir "$out"
  peak=$(peak_kb "$tool" -working_dir "$out" -extract_packfile "$packfile")
  echo "$(median < "$times") $peak"
}

for packfile in image.str2_pc entry.qpp_pc; do
  read -r seconds peak < <(measure "$qtool" "$work/$packfile" "$work/x")
  for f in "$work"/x/*; do cmp -s "$f" "$work/$(basename "$f")" || { echo "$f differs"; exit 1; }; done
  printf '%s: qtool %.2f s, %.1f MiB peak resident (target < 64 MiB)' "$packfile" "$seconds" "$(echo "$peak / 1024" | bc -l)"
  if [ -n "$baseline" ]; then
    read -r base_seconds base_peak < <(measure "$baseline" "$work/$packfile" "$work/y")
    printf '; baseline %.2f s, %.1f MiB; time ratio %.2f (target <= 1.0)' "$base_seconds" \
      "$(echo "$base_peak / 1024" | bc -l)" "$(ratio "$seconds" "$base_seconds")"
  fi
  echo
done
