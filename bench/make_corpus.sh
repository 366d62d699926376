#!/usr/bin/env bash
# Copies real files of the machine into one folder: its headers and shared libraries,
# flattened (a packfile stores bare names), at least 2 000 files and 100 MB. Names are
# compared without regard to case, as the packfile does: only the first of equal ones stays.
#   bash bench/make_corpus.sh folder
set -euo pipefail
out="$1"
rm -rf "$out"
mkdir -p "$out" "$out.seen"
find /usr/include -type f -name '*.h' | sort > "$out.list"
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | sort > "$out.libs"
{ head -n 4000 "$out.list"; head -n 400 "$out.libs"; } |
while read -r path; do
  name="$(echo "${path#/usr/}" | tr '/' '_')"
  lower="${name,,}"
  [ -e "$out.seen/$lower" ] && continue
  : > "$out.seen/$lower"
  cp "$path" "$out/$name"
done
rm -rf "$out.seen" "$out.list" "$out.libs"
