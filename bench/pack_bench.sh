#!/usr/bin/env bash
# Packs and unpacks a corpus of real files with qtool and with tar, interleaved
# (A B A B ...), and prints the median wall times and their ratios.
#   bash bench/pack_bench.sh [qtool] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
qtool="$(realpath "${1:-build/default/tool/qtool}")"
runs="${2:-5}"
work="$(mktemp -d /tmp/qtool_bench_XXXXXX)"
trap 'rm -rf "$work"' EXIT

bash bench/make_corpus.sh "$work/corpus"
cd "$work/corpus"
files=$(ls | wc -l)
bytes=$(du -sb . | cut -f1)
# tar takes the files in the very order qtool's search packs them.
search_order > "$work/order.txt"

# The old output is removed before the clock starts, for both sides.
pack_qtool() { "$qtool" -build_packfile "$work/out.qpp_pc" '*.*'; }
pack_tar() { tar -cf "$work/out.tar" -T "$work/order.txt"; }
unpack_qtool() { "$qtool" -working_dir "$work/x" -extract_packfile "$work/out.qpp_pc"; }
unpack_tar() { tar -xf "$work/out.tar" -C "$work/y"; }
fresh_packs() { rm -f "$work/out.qpp_pc" "$work/out.tar"; }
fresh_folders() { rm -rf "$work/x" "$work/y"; mkdir "$work/x" "$work/y"; }

fresh_packs; pack_qtool > /dev/null; pack_tar; fresh_folders; unpack_qtool > /dev/null; unpack_tar  # warm-up
: > "$work/pq"; : > "$work/pt"; : > "$work/uq"; : > "$work/ut"
for _ in $(seq "$runs"); do
  fresh_packs
  time_it pack_qtool >> "$work/pq"
  time_it pack_tar >> "$work/pt"
done
for _ in $(seq "$runs"); do
  fresh_folders
  time_it unpack_qtool >> "$work/uq"
  time_it unpack_tar >> "$work/ut"
done
cmp -s <(cd "$work/x" && cat $(cat "$work/order.txt")) <(cat $(cat "$work/order.txt")) ||
  { echo "extracted files differ"; exit 1; }

pq=$(median < "$work/pq"); pt=$(median < "$work/pt")
uq=$(median < "$work/uq"); ut=$(median < "$work/ut")
mb=$(echo "$bytes / 1048576" | bc -l)
printf 'corpus: %d files, %.1f MB, %d cores, %d runs each\n' "$files" "$mb" "$(nproc)" "$runs"
printf 'pack:   qtool %.3f s (%.0f MB/s)  tar -cf %.3f s  ratio %.2f\n' "$pq" "$(echo "$mb / $pq" | bc -l)" "$pt" "$(echo "$pq / $pt" | bc -l)"
printf 'unpack: qtool %.3f s (%.0f MB/s)  tar -xf %.3f s  ratio %.2f\n' "$uq" "$(echo "$mb / $uq" | bc -l)" "$ut" "$(echo "$uq / $ut" | bc -l)"
