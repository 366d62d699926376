#!/usr/bin/env bash
# Extracting and verifying a condensed level-9 str2 of large real files, with ISA-L's inflate
# and with zlib's (the same tool, QTOOL_ZLIB_INFLATE=1), against a lean zlib inflate of the
# very same stored stream (one fread, one inflate into a block). CPU time (user + system) of
# each process; the four are interleaved in every run; medians. Each extraction writes into an
# empty folder made before its clock starts.
#   bash bench/inflate_bench.sh corpus_folder [qtool] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
corpus="$(realpath "$1")"
qtool="$(realpath "${2:-build/default/tool/qtool}")"
runs="${3:-5}"
bench_bin="$(realpath "$(dirname "$qtool")/../bench")"
work="$(mktemp -d /tmp/qtool_inflate_XXXXXX)"
trap 'rm -rf "$work"' EXIT

# CPU seconds (user + system) of one run of the command, its output thrown away.
cpu_it() {
  /usr/bin/time -f '%U %S' -o "$work/.cpu" "$@" > /dev/null 2>&1
  awk '{print $1 + $2}' "$work/.cpu"
}
extract() { rm -rf "$work/x"; mkdir "$work/x"; cpu_it "$@" -working_dir "$work/x" -extract_packfile "$work/image.str2_pc"; }

# The corpus's files of 1 MB and more, in name order, up to 160 MB.
find "$corpus" -maxdepth 1 -type f -size +1000k -printf '%f %s\n' | LC_ALL=C sort |
  awk '{ if (t + $2 <= 160000000) { print $1; t += $2 } }' > "$work/list"
(cd "$corpus" && xargs "$bench_bin/make_packfile" "$work/image.str2_pc" 1 9 8 < "$work/list")
"$bench_bin/lean_inflate" stream "$work/image.str2_pc" "$work/image.zlib"
image=$(cd "$corpus" && xargs cat < "$work/list" | wc -c)
printf 'str2 of %d real files, %.1f MB, stored %.1f MB\n' "$(wc -l < "$work/list")" \
  "$(echo "$image / 1000000" | bc -l)" "$(echo "$(stat -c %s "$work/image.zlib") / 1000000" | bc -l)"
"$bench_bin/lean_inflate" zlib "$work/image.zlib" "$image" || { echo "lean inflate: wrong size" >&2; exit 1; }
"$qtool" -strict -working_dir "$work/x" -extract_packfile "$work/image.str2_pc" > /dev/null 2>&1
(cd "$corpus" && while read -r f; do cmp -s "$f" "$work/x/$f" || { echo "extracted $f differs" >&2; exit 1; }; done < "$work/list")

: > "$work/lean"; : > "$work/x_isal"; : > "$work/x_zlib"; : > "$work/v_isal"; : > "$work/v_zlib"
for _ in $(seq "$runs"); do
  cpu_it "$bench_bin/lean_inflate" zlib "$work/image.zlib" "$image" >> "$work/lean"
  extract "$qtool" >> "$work/x_isal"
  extract env QTOOL_ZLIB_INFLATE=1 "$qtool" >> "$work/x_zlib"
  cpu_it "$qtool" -strict -verify_packfile "$work/image.str2_pc" >> "$work/v_isal"
  cpu_it env QTOOL_ZLIB_INFLATE=1 "$qtool" -strict -verify_packfile "$work/image.str2_pc" >> "$work/v_zlib"
done
lean=$(median < "$work/lean")
for row in "x_isal:extract, ISA-L" "x_zlib:extract, zlib" "v_isal:verify, ISA-L" "v_zlib:verify, zlib"; do
  t=$(median < "$work/${row%%:*}")
  printf '%-16s %.3f s CPU   lean zlib inflate %.3f s   ratio %.2f\n' "${row#*:}" "$t" "$lean" "$(ratio "$t" "$lean")"
done
