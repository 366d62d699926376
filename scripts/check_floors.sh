#!/usr/bin/env bash
# Checks that the sources stand on floors: a file includes only files of its own floor or of
# the floors below it, so that each floor builds, links and is tested without those above.
# The table below lists the floors from the ground up; a path's floor is that of the longest
# entry that begins it. Prints every include that reaches up and fails when there is one.
# Given the built library, it checks the objects too: every symbol an object needs from
# another must be defined on the object's floor or below, the file layer's objects on the
# finer floors of the second table; and the test programs built beside it, each of which
# must link only the libraries of its folder's floor and below.
#
#   bash scripts/check_floors.sh
#   bash scripts/check_floors.sh build/default/qlib/libqlib.a
set -euo pipefail
cd "$(dirname "$0")/.."

# floor  path prefix
FLOORS='
0 qlib/os/posix/
0 qlib/os/win32/
0 qlib/os/os_
0 qlib/os/cs_wrapper.
1 qlib/base/
2 qlib/os/
3 qlib/memory/
4 qlib/util/
5 qlib/cfile/
6 qlib/console/
7 qlib/asset/
7 qlib/bmpman/
8 qlib/stream2/
9 game/
10 tool/
8 tests/support/
8 tests/base/
8 tests/os/
8 tests/memory/
8 tests/util/
8 tests/cfile/
8 tests/console/
8 tests/asset/
8 tests/bmpman/
8 tests/stream2/
9 tests/game/
10 tests/tool/
'

# The file layer's objects, from the ground up: the codecs and on-disk records; the backings
# and the compressed reads they share; the lookup; the handles and what is built on them
# alone; the packfile reader and writer and the virtual directory, which the lookup reaches
# only through the finders they register; the layer's start and stop.
FILE_LAYER_FLOORS='
5.0 zlib_stream isal_inflate isal_inflate_absent lzx_codec lzx_codec_absent lzx_stream compression_types packfile_format packfile_mount_table qdir_format
5.1 pc_cfile cfile_compressed_read cfile_memory
5.2 cfile_lookup
5.3 cfile cfile_helpers safe_output
5.4 packfile_read packfile_stream_walk packfile_slurp packfile_write packfile_write_data packfile_write_progress packfile_write_spill packfile_write_threads qdir
5.5 cfile_system
'

# A test program links whole libraries, so the library's tests stand on its top floor: they
# may use any of it, but neither the game nor the tool. The tests' helpers go into every
# program and so stand there too.

# The floor 0 entries are the platform services: one implementation per platform behind
# headers that need nothing of the library. The base stands on them and the rest of the
# platform layer (locks, events, timers) on the base, as those report through its errors.

# The floor table read into prefix[]/level[] and the floor of a path (the longest prefix
# that names it; -1 for none), for the awk programs below.
FLOOR_AWK='
    function read_floors(    count, i, lines, field) {
      count = split(floors, lines, "\n")
      for (i = 1; i <= count; i++) {
        if (split(lines[i], field, " ") == 2) { prefix[++entries] = field[2]; level[entries] = field[1] }
      }
    }
    function floor_of(path,    i, best, best_length) {
      best = -1; best_length = 0
      for (i = 1; i <= entries; i++) {
        if (index(path, prefix[i]) == 1 && length(prefix[i]) > best_length) {
          best = level[i]; best_length = length(prefix[i])
        }
      }
      return best
    }
'

git ls-files -- qlib game tool tests | grep -E '\.(h|cpp|h\.in)$' |
  xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"(qlib|game|tool)/' |
  awk -v floors="$FLOORS" "$FLOOR_AWK"'
    BEGIN {
      read_floors()
    }
    {
      split($0, part, ":"); file = part[1]; line = part[2]
      match($0, /"[^"]+"/); target = substr($0, RSTART + 1, RLENGTH - 2)
      from = floor_of(file); to = floor_of(target)
      if (from < 0) { printf "check_floors: %s has no floor in the table\n", file; bad++; next }
      if (to < 0) { printf "check_floors: %s:%s: %s has no floor in the table\n", file, line, target; bad++; next }
      if (to > from) {
        printf "check_floors: %s:%s (floor %d) includes %s (floor %d)\n", file, line, from, target, to
        bad++
      }
    }
    END {
      if (bad) { printf "check_floors: %d includes reach up a floor\n", bad; exit 1 }
      print "check_floors: every include stays on its floor or below"
    }'

library="${1:-}"
[ -n "$library" ] || exit 0
[ -f "$library" ] || { echo "check_floors: no library $library"; exit 1; }

# The test programs' link lines, where the build keeps them: a library of the project stands
# on the lowest floor of its folder (qlib on the ground, game on 9, tool on 10), and a test
# folder's program may link it only from that floor up.
build=$(dirname "$(dirname "$library")")
links=$(ls "$build"/tests/CMakeFiles/test_*.dir/link.txt 2> /dev/null || true)
if [ -n "$links" ]; then
  for link in $links; do
    folder=$(basename "$(dirname "$link")" .dir); folder=${folder#test_}
    printf '%s' "$folder"
    # The Windows build keeps the libraries in a response file beside the link line.
    cat "$link" $(ls "$(dirname "$link")"/linkLibs.rsp 2> /dev/null) |
      { grep -oE '\.\./(qlib|game|tool)/lib[a-z_]+\.(a|lib)' || true; } | sed 's|^\.\./\([a-z]*\)/.*|\1|' | tr '\n' ' ' | sed 's/^/ /'
    echo
  done | awk -v floors="$FLOORS" '
    BEGIN {
      count = split(floors, lines, "\n")
      for (i = 1; i <= count; i++) {
        if (split(lines[i], field, " ") == 2) level[field[2]] = field[1]
      }
      lowest["qlib"] = 0; lowest["game"] = level["game/"]; lowest["tool"] = level["tool/"]
    }
    {
      folder = "tests/" $1 "/"
      if (!(folder in level)) { printf "check_floors: test program %s has no floor in the table\n", $1; bad++; next }
      for (i = 2; i <= NF; i++) {
        if (lowest[$i] > level[folder]) {
          printf "check_floors: test_%s (floor %d) links %s (floor %d)\n", $1, level[folder], $i, lowest[$i]
          bad++
        }
      }
    }
    END {
      if (bad) { printf "check_floors: %d test links reach up a floor\n", bad; exit 1 }
      print "check_floors: every test program links its floor and those below"
    }'
fi

# Each object's source by its name, as the library's members carry no folder.
sources=$(git ls-files -- qlib | grep -E '\.cpp$')
nm -A -P "$library" |
  awk -v floors="$FLOORS" -v file_layer="$FILE_LAYER_FLOORS" -v sources="$sources" "$FLOOR_AWK"'
    BEGIN {
      read_floors()
      count = split(file_layer, lines, "\n")
      for (i = 1; i <= count; i++) {
        n = split(lines[i], field, " ")
        for (j = 2; j <= n; j++) fine[field[j]] = field[1]
      }
      count = split(sources, lines, "\n")
      for (i = 1; i <= count; i++) {
        name = lines[i]; sub(/^.*\//, "", name); path_of[name] = lines[i]
      }
    }
    # The member "x.cpp.o" (or "x.cpp.obj" from the Windows build) is the object of x.cpp.
    function object_floor(object,    path, source, stem) {
      source = object; sub(/\.(o|obj)$/, "", source)
      path = path_of[source]
      if (path == "") return -1
      if (index(path, "qlib/cfile/") == 1) {
        stem = source; sub(/\.cpp$/, "", stem)
        return stem in fine ? fine[stem] : -1
      }
      return floor_of(path)
    }
    {
      # "library[object]: symbol type ..."
      if (!match($1, /\[[^]]+\]:$/)) next
      object = substr($1, RSTART + 1, RLENGTH - 3)
      symbol = $2; type = $3
      if (type == "U") { needs[object, symbol] = 1; needers[object] = 1; next }
      if (type !~ /^[A-TV-Z]$/ && type != "u") next
      f = object_floor(object)
      if (!(symbol in defined) || f < defined[symbol]) { defined[symbol] = f; definer[symbol] = object }
    }
    END {
      for (object in needers) {
        from = object_floor(object)
        if (from < 0) { printf "check_floors: object %s has no floor in the tables\n", object; bad++; continue }
      }
      for (pair in needs) {
        split(pair, part, SUBSEP); object = part[1]; symbol = part[2]
        if (!(symbol in defined)) continue
        from = object_floor(object)
        if (from >= 0 && defined[symbol] > from) {
          printf "check_floors: %s (floor %s) needs %s of %s (floor %s)\n", object, from, symbol, definer[symbol], defined[symbol]
          bad++
        }
      }
      if (bad) { printf "check_floors: %d symbols reach up a floor\n", bad; exit 1 }
      print "check_floors: every object of the library links with its floor and those below"
    }' | { if command -v c++filt > /dev/null; then c++filt; else cat; fi; }
