#!/usr/bin/env bash
# Checks what qtool.exe carries as a Windows program: a version resource with the project's
# version and the revision, an application manifest (long paths, the supported Windows
# versions, no elevation), imports of system libraries only (no runtime DLL of the compiler
# to ship beside it), and no debug information of its own, only the link to qtool.exe.debug.
#
#   bash scripts/windows_exe_check.sh build/windows/tool/qtool.exe [version]
set -euo pipefail
exe="$1"
version="${2:-}"
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"
fail() { echo "windows_exe_check: $exe: $*" >&2; exit 1; }
[ -s "$exe" ] || fail "missing"

headers="$("$objdump" -p "$exe")"
resources="$(sed -n '/The .rsrc Resource Directory section/,/Resources start at/p' <<< "$headers")"
# The type table names RT_VERSION (16) and RT_MANIFEST (24).
grep -q '^0[0-9a-f]*   Entry: ID: 0x000010,' <<< "$resources" || fail "no version resource"
grep -q '^0[0-9a-f]*   Entry: ID: 0x000018,' <<< "$resources" || fail "no manifest resource"

texts="$(strings -el "$exe")"
for field in ProductVersion FileVersion Comments; do
  grep -qx "$field" <<< "$texts" || fail "the version resource has no $field"
done
[ -z "$version" ] || grep -qx "$version" <<< "$texts" || fail "the version resource does not name $version"
grep -q '^revision ' <<< "$texts" || fail "the version resource's comments name no revision"
manifest="$(strings -a "$exe" | sed -n '/<assembly/,/<\/assembly>/p')"
for wanted in '<longPathAware[^>]*>true</longPathAware>' 'level="asInvoker"' '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'; do
  grep -q "$wanted" <<< "$manifest" || fail "the manifest lacks $wanted"
done

imports="$(grep 'DLL Name:' <<< "$headers" | awk '{print $3}' | sort -u)"
allowed='^(KERNEL32|msvcrt|ADVAPI32|USER32|WS2_32|PSAPI|SHELL32)\.dll$'
others="$(grep -viE "$allowed" <<< "$imports" || true)"
[ -z "$others" ] || fail "imports libraries that are not the system's: $others"

sections="$("$objdump" -h "$exe")"
if grep -q ' \.debug_' <<< "$sections"; then fail "is not stripped"; fi
grep -q ' \.gnu_debuglink ' <<< "$sections" || fail "has no link to its debug information"
echo "windows_exe_check: $exe: version and manifest resources, imports $(echo $imports), stripped"
