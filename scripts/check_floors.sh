#!/usr/bin/env bash
# Checks that the sources stand on floors: a file includes only files of its own floor or of
# the floors below it, so that each floor builds, links and is tested without those above.
# The table below lists the floors from the ground up; a path's floor is that of the longest
# entry that begins it. Prints every include that reaches up and fails when there is one.
#
#   bash scripts/check_floors.sh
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
'

# The floor 0 entries are the platform services: one implementation per platform behind
# headers that need nothing of the library. The base stands on them and the rest of the
# platform layer (locks, events, timers) on the base, as those report through its errors.

git ls-files -- qlib game tool | grep -E '\.(h|cpp|h\.in)$' |
  xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"(qlib|game|tool)/' |
  awk -v floors="$FLOORS" '
    BEGIN {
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
