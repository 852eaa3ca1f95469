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

# Imported DLLs, compared without regard to case.
system='^(kernel32|msvcrt|ole32|oleaut32|user32|advapi32|mfplat|mf|mfreadwrite|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
while read -r name; do
  lower="$(tr 'A-Z' 'a-z' <<<"$name")"
  if ! [[ "$lower" =~ $system ]]; then
    echo "imports a DLL that is not the system's: $name"
    status=1
  fi
done < <(sed -n 's/^\tDLL Name: //p' <<<"$tables")
echo "imports: $(sed -n 's/^\tDLL Name: //p' <<<"$tables" | tr '\n' ' ')"
echo "exports: $(wc -l <<<"$got") names"
exit $status
