#!/usr/bin/env bash
# The table check over made-up objdump listings: it passes only a listing with
# the 15 exports and imports of the system, and fails a listing in which no
# import could be read.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A stand-in objdump that prints the listing the case wrote.
mkdir "$work/bin"
printf '#!/bin/sh\ncat "%s/listing"\n' "$work" >"$work/bin/x86_64-w64-mingw32-objdump"
chmod +x "$work/bin/x86_64-w64-mingw32-objdump"

exports() {
  printf '[Ordinal/Name Pointer] Table\n'
  local i=0
  for n in dorix_asic_read dorix_chip dorix_close dorix_get_info dorix_last_error dorix_list dorix_open \
    dorix_read_calibration dorix_read_eeprom dorix_read_frame dorix_sensor_read dorix_set_integration \
    dorix_start dorix_stop dorix_version; do
    printf '\t[%4d] %s\n' "$i" "$n"
    i=$((i + 1))
  done
  printf '\n'
}
imports() {
  printf 'The Import Tables (interpreted .idata section contents)\n'
  for n in "$@"; do printf '\tDLL Name: %s\n' "$n"; done
}

failures=0
check() {
  local name="$1" want="$2" listing="$3" got
  printf '%s' "$listing" >"$work/listing"
  PATH="$work/bin:$PATH" bash "$here/check_dll_tables.sh" dorix.dll >"$work/out" 2>&1
  got=$?
  if { [ "$want" = pass ] && [ "$got" -ne 0 ]; } || { [ "$want" = fail ] && [ "$got" -eq 0 ]; }; then
    echo "FAIL $name: want $want, exit $got"
    sed 's/^/  /' "$work/out"
    failures=$((failures + 1))
  fi
}

check "exports and system imports" pass "$(exports; imports KERNEL32.dll msvcrt.dll ole32.dll mfplat.dll)"
check "no import lines" fail "$(exports)"
check "an import table whose rows are not read" fail "$(exports; printf 'The Import Tables\n\tDLLName KERNEL32.dll\n')"
check "imports without kernel32" fail "$(exports; imports msvcrt.dll)"
check "a DLL carried beside it" fail "$(exports; imports KERNEL32.dll libwinpthread-1.dll)"
check "an export missing" fail "$(exports | grep -v dorix_stop; imports KERNEL32.dll)"
check "no export lines" fail "$(imports KERNEL32.dll)"
exit $((failures > 0))
