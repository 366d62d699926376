# Shared by the benchmark scripts: wall-clock timing of one command with its set-up kept
# outside the clock, medians, peak resident memory, and the order the tool's search gives.
now() { date +%s.%N; }
# Wall seconds of one run of the command, its output thrown away.
time_it() { local start end; start=$(now); "$@" > /dev/null 2>&1; end=$(now); echo "$end - $start" | bc; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# Peak resident kilobytes of one run of the command.
peak_kb() { /usr/bin/time -f %M -o /tmp/qtool_bench_peak.$$ "$@" > /dev/null 2>&1; cat /tmp/qtool_bench_peak.$$; rm -f /tmp/qtool_bench_peak.$$; }
# The names of the current folder in the search's order: letters folded to lower case, ties
# by their bytes (what the tool packs, so that tar is given the very same order).
search_order() { ls -A | awk '{print tolower($0) "\t" $0}' | LC_ALL=C sort -t "$(printf '\t')" -k1,1 -k2,2 | cut -f2; }
ratio() { echo "$1 / $2" | bc -l; }
# Copies the 40 largest files of 0.5 to 4 MB of a corpus into a folder as the inputs of one
# asset: 20 pairs p00.ccar_pc / p00.gcar_pc ...
asset_inputs() {
  local corpus="$1" folder="$2" i=0 f kind
  find "$corpus" -maxdepth 1 -type f -printf '%s %f\n' | sort -rn |
    awk '$1 >= 500000 && $1 <= 4000000 && n < 40 {print $2; n++}' > "$folder/.list"
  while read -r f; do
    kind=$([ $((i % 2)) = 0 ] && echo ccar || echo gcar)
    cp "$corpus/$f" "$folder/$(printf 'p%02d' $((i / 2))).${kind}_pc"
    i=$((i + 1))
  done < "$folder/.list"
  rm -f "$folder/.list"
}

# Makes `count` files of 1 byte to 16 KiB, small_NNNNNN.dat, in a new folder; the same sizes
# for the same count, so that runs compare alike. The bytes are random, or words that deflate
# about as source files do when the third argument is "text".
make_small_files() {
  mkdir "$1"
  python3 - "$1" "$2" "${3:-random}" <<'PY'
import os, random, sys
folder, count, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
r = random.Random(count)
if kind == "text":
    words = ["".join(r.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(r.randint(2, 12))) for _ in range(4000)]
    block = " ".join(r.choice(words) + ("\n" if r.random() < 0.1 else "") for _ in range(200000)).encode()[: 1 << 20]
else:
    block = os.urandom(1 << 20)
for i in range(count):
    n = r.randint(1, 16383)
    start = r.randint(0, len(block) - n)
    with open(os.path.join(folder, "small_%06d.dat" % i), "wb") as f:
        f.write(block[start:start + n])
PY
}
