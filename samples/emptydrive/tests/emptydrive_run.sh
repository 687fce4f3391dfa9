#!/usr/bin/env bash
# EmptyDrive.exe run as the README shows, on a machine with the driver and the product
# "EmptyDrive" recorded on its service. The storage's media mounts, the program serves its
# drive letter, unmounts the drive and deletes its storage at the end of its time, and exits 0;
# the machine's verifier reports nothing.
# Usage: emptydrive_run.sh NTMACHINE TORV6_SYS EMPTYDRIVE_EXE
set -uo pipefail
ntmachine=$1 driver=$2 program=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/machine
failures=0

fail() { echo "FAIL $1"; echo "$2"; failures=$((failures + 1)); }

"$ntmachine" "$root" create >/dev/null || fail create ""
"$ntmachine" "$root" sc create torv6 type= filesys start= system binPath= "$driver" >/dev/null || fail register ""
"$ntmachine" "$root" reg add 'HKLM\SYSTEM\CurrentControlSet\Services\torv6' /v Guid-torv6-EmptyDrive \
  /t REG_DWORD /d 1 >/dev/null || fail product ""
cp "$program" "$root/C/EmptyDrive.exe"

output=$("$ntmachine" "$root" run 'C:\EmptyDrive.exe' 1 2>&1)
status=$?
grep -q '^EmptyDrive: serving [D-Z]:$' <<<"$output" || fail "not served" "$output"
[ "$(tail -n 1 <<<"$output")" = 'EmptyDrive: unmounted' ] || fail "not unmounted" "$output"
[ $status -eq 0 ] || fail "exit status $status" "$output"
grep -q 'verifier' <<<"$output" && fail "verifier" "$output"

# A program that is not in the machine's tree does not run.
output=$("$ntmachine" "$root" run 'C:\Missing.exe' 2>&1)
[ $? -eq 1 ] && grep -q 'cannot load' <<<"$output" || fail "missing program" "$output"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo ok
