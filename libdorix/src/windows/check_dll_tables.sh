#!/usr/bin/env bash
# Reads dorix.dll's export and import tables: exactly the library's 15
# functions are exported, and only DLLs of the system are imported (the GCC
# runtime and winpthread are linked in, not carried beside it).
set -euo pipefail
dll="$1"
tables="$(x86_64-w64-mingw32-objdump -p "$dll")"

want="$(printf '%s\n' dorix_version dorix_list dorix_open dorix_close dorix_get_info dorix_chip \
  dorix_asic_read dorix_sensor_read dorix_set_integration dorix_read_eeprom dorix_read_calibration \
  dorix_start dorix_read_frame dorix_stop dorix_last_error | sort)"
# Export name table rows look like "\t[   3] dorix_list".
got="$(awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[ *[0-9]+\] / {print $NF; next} on {on = 0}' <<<"$tables" | sort)"
status=0
if [ "$got" != "$want" ]; then
  echo "exports differ from the library's 15 functions:"
  diff <(echo "$want") <(echo "$got") || true
  status=1
fi

# Imported DLLs, compared without regard to case. A DLL imports kernel32.dll
# at the least, so no import read means the table was not read at all (a
# changed objdump layout), which must not pass as "nothing foreign".
system='^(kernel32|msvcrt|ole32|oleaut32|user32|advapi32|mfplat|mf|mfreadwrite|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
imports="$(sed -n 's/^\tDLL Name: //p' <<<"$tables")"
if [ -z "$imports" ]; then
  echo "no imported DLL read from the import table"
  status=1
elif ! grep -qix 'kernel32\.dll' <<<"$imports"; then
  echo "kernel32.dll is not among the imports read"
  status=1
fi
while read -r name; do
  [ -n "$name" ] || continue
  lower="$(tr 'A-Z' 'a-z' <<<"$name")"
  if ! [[ "$lower" =~ $system ]]; then
    echo "imports a DLL that is not the system's: $name"
    status=1
  fi
done <<<"$imports"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
echo "exports: $(wc -l <<<"$got") names"
exit $status
