#!/usr/bin/env bash
# What choosing entries by name costs against extracting all of them: a packfile of many tiny
# entries, extracted whole, then by plain names (every one, a tenth) and by wildcard patterns
# (a tenth), CPU seconds (user + system) of each run, medians. A baseline tool (a build of
# the landed main) runs the same lines beside it; set-up stays outside the clock.
#   bash bench/extract_entries_bench.sh qtool [entries] [runs] [baseline_qtool]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
qtool="$(realpath "$1")"
entries="${2:-160000}"
runs="${3:-3}"
baseline="${4:+$(realpath "$4")}"
work="$(mktemp -d /tmp/qtool_entries_XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
python3 - "$work" "$entries" <<'PY'
import os, sys
work, count = sys.argv[1], int(sys.argv[2])
names = ["e_%06d.dat" % i for i in range(count)]
for n in names:
    with open(os.path.join(work, "in", n), "wb") as f:
        f.write(n.encode())
with open(os.path.join(work, "all.txt"), "w") as f:
    f.write("".join(n + "\n" for n in names))
# A tenth, spread over the directory, asked in another order and in another case.
with open(os.path.join(work, "tenth.txt"), "w") as f:
    f.write("".join(n.upper() + "\n" for n in reversed(names[::10])))
# The same tenth by wildcards: every name ending in 0, one pattern a thousand entries.
with open(os.path.join(work, "tenth_wild.txt"), "w") as f:
    f.write("".join("e_%03d??0.dat\n" % k for k in range((count + 999) // 1000)))
PY
(cd "$work/in" && "$qtool" -build_packfile "$work/e.qpp_pc" '*.*' > /dev/null 2>&1)
rm -rf "$work/in"
# CPU seconds of one extraction into an empty folder.
cpu_of() {
  local tool="$1"; shift
  rm -rf "$work/x"; mkdir "$work/x"
  /usr/bin/time -f '%U %S' -o "$work/t" "$tool" -working_dir "$work/x" "$@" > /dev/null 2>&1
  awk '{print $1 + $2}' "$work/t"
}
report() {
  local label="$1"; shift
  local tool name
  for tool in "$qtool" ${baseline:+"$baseline"}; do
    name=$([ "$tool" = "$qtool" ] && echo "this tool" || echo "baseline")
    : > "$work/s"
    for _ in $(seq "$runs"); do cpu_of "$tool" "$@" >> "$work/s"; done
    printf '%-44s %-9s %7.2f s CPU  (%s files)\n' "$label" "$name" "$(median < "$work/s")" "$(ls "$work/x" | wc -l)"
  done
}
report "all $entries entries (-extract_packfile)" -extract_packfile "$work/e.qpp_pc"
report "all of them by name" -extract_entries "$work/e.qpp_pc" "@$work/all.txt"
report "a tenth by name" -extract_entries "$work/e.qpp_pc" "@$work/tenth.txt"
report "a tenth by wildcard patterns" -extract_entries "$work/e.qpp_pc" "@$work/tenth_wild.txt"
