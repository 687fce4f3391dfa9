#!/usr/bin/env bash
# The ntmachine tool end to end: create a root, register the test driver with sc, boot and
# see it started, find its device in the namespace, edit and read the registry, read the
# event logs, and refuse what a second process may not do.
set -euo pipefail
ntmachine=$1
testdrv=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/machine
failures=0

expect() {  # expect DESCRIPTION PATTERN OUTPUT
  if grep -qF -- "$2" <<<"$3"; then
    echo "ok: $1"
  else
    echo "FAILED: $1: no '$2' in:"; echo "$3"
    failures=$((failures + 1))
  fi
}

expect_fail() {  # expect_fail DESCRIPTION COMMAND...
  local description=$1; shift
  if "$@" >/dev/null 2>&1; then echo "FAILED: $description succeeded"; failures=$((failures + 1)); else echo "ok: $description"; fi
}

out=$("$ntmachine" "$root" create --version 10.0.19041 --arch x64 --size large)
expect "create" "Windows 10.0.19041 x64, large system" "$out"
expect_fail "create twice" "$ntmachine" "$root" create
test -d "$root/C/Windows/SysWOW64" && echo "ok: SysWOW64 exists" || { echo "FAILED: no SysWOW64"; failures=$((failures + 1)); }

out=$("$ntmachine" "$root" sc create testdrv type= kernel start= system binPath= "$testdrv")
expect "sc create" "CreateService SUCCESS" "$out"
test -f "$root/C/Windows/System32/drivers/testdrv.sys" && echo "ok: image copied" || { echo "FAILED: image not copied"; failures=$((failures + 1)); }
expect_fail "sc create twice" "$ntmachine" "$root" sc create testdrv type= kernel start= system binPath= "$testdrv"
out=$("$ntmachine" "$root" sc create ondemand type= filesys start= demand binPath= 'System32\drivers\testdrv.sys')
expect "sc create demand" "CreateService SUCCESS" "$out"

out=$("$ntmachine" "$root" sc query testdrv)
expect "sc query type" "TYPE               : 1  KERNEL_DRIVER" "$out"
expect "sc query start" "START_TYPE         : 1  SYSTEM_START" "$out"
expect "sc query path" 'BINARY_PATH_NAME   : \SystemRoot\System32\drivers\testdrv.sys' "$out"
expect "sc query a started driver" "STATE              : 4  RUNNING" "$out"
out=$("$ntmachine" "$root" sc query)
expect "sc query lists the demand driver" "SERVICE_NAME: ondemand" "$out"
expect "sc query lists the system driver" "SERVICE_NAME: testdrv" "$out"
if grep -q "SERVICE_NAME: EventLog" <<<"$out"; then echo "FAILED: sc query lists EventLog"; failures=$((failures + 1)); else echo "ok: sc query leaves out what is no driver"; fi

out=$("$ntmachine" "$root" boot)
expect "boot lists the driver started" "testdrv          started  0x00000000 STATUS_SUCCESS" "$out"
expect "boot leaves demand services" "ondemand         not started" "$out"
expect "boot lists its device" "testdrv  <Device>" "$out"
expect "boot shuts down clean" "shut down: clean" "$out"

out=$("$ntmachine" "$root" obj '\Device')
expect "obj \\Device shows the device" "testdrv  <Device>" "$out"
out=$("$ntmachine" "$root" obj)
expect "obj \\ shows the registry" "Registry  <Key>" "$out"

out=$("$ntmachine" "$root" obj '\GLOBAL??')
expect "obj shows the driver's link" 'testdrv  <SymbolicLink> -> \Device\testdrv' "$out"
out=$("$ntmachine" "$root" fsctl '\\.\testdrv' 0x92000)
expect "fsctl as an administrator" "output: 01" "$out"
out=$("$ntmachine" "$root" fsctl '\Device\testdrv' 92000 --user)
expect "fsctl as a standard user" "output: 00" "$out"
out=$("$ntmachine" "$root" fsctl '\\.\testdrv' 0x92004 2>&1 || true)
expect "fsctl with an unknown code" "fsctl 0x00092004: 0xC0000010 STATUS_INVALID_DEVICE_REQUEST" "$out"

out=$("$ntmachine" "$root" sc start ondemand)
expect "sc start" "StartService ondemand: 0x00000000 STATUS_SUCCESS" "$out"
out=$("$ntmachine" "$root" sc stop testdrv)
expect "sc stop" "ControlService testdrv STOP: 0x00000000 STATUS_SUCCESS" "$out"

out=$("$ntmachine" "$root" reg add 'HKLM\SOFTWARE\Vendor\Product' /v Count /t REG_DWORD /d 0x2a)
expect "reg add creates the path" "completed successfully" "$out"
"$ntmachine" "$root" reg add 'HKLM\SOFTWARE\Vendor\Product' /v Names /t REG_MULTI_SZ /d 'one\0two' >/dev/null
expect_fail "reg add over a value without /f" "$ntmachine" "$root" reg add 'HKLM\SOFTWARE\Vendor\Product' /v Count /t REG_DWORD /d 1
"$ntmachine" "$root" reg add 'HKLM\SOFTWARE\Vendor\Product' /v Count /t REG_DWORD /d 7 /f >/dev/null
out=$("$ntmachine" "$root" reg query 'hklm\software\vendor')
expect "reg query lists subkeys" 'hklm\software\vendor\Product' "$out"
out=$("$ntmachine" "$root" reg query 'HKLM\SOFTWARE\Vendor\Product')
expect "reg query dword" "Count    REG_DWORD    0x7" "$out"
expect "reg query multi" 'Names    REG_MULTI_SZ    one\0two' "$out"
out=$("$ntmachine" "$root" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\testdrv' /v ImagePath)
expect "reg query one value" 'ImagePath    REG_EXPAND_SZ    \SystemRoot\System32\drivers\testdrv.sys' "$out"
expect_fail "reg query a missing key" "$ntmachine" "$root" reg query 'HKLM\SOFTWARE\Nothing'

# A driver that fails to start leaves a record the boot reports.
"$ntmachine" "$root" reg add 'HKLM\SYSTEM\CurrentControlSet\Services\testdrv' /v FailStatus /t REG_DWORD /d 0xC000009A >/dev/null
expect_fail "boot with a failed start" "$ntmachine" "$root" boot
out=$("$ntmachine" "$root" boot 2>&1 || true)
expect "boot reports a failed start" 'testdrv          failed  0xC000009A STATUS_INSUFFICIENT_RESOURCES  image \SystemRoot\System32\drivers\testdrv.sys' "$out"
expect "boot says a service failed" "ntmachine: boot: 1 service failed to start" "$out"

out=$("$ntmachine" "$root" evt System)
expect "evt System has the service control manager's report" "source=Service Control Manager  event=0xC0001B58  type=1" "$out"
expect "the report names the service" "string: testdrv" "$out"
out=$("$ntmachine" "$root" evt Application)
expect "evt Application" "Application log: 0 records" "$out"

out=$("$ntmachine" "$root" sc delete ondemand)
expect "sc delete" "DeleteService SUCCESS" "$out"
expect_fail "sc query a deleted service" "$ntmachine" "$root" sc query ondemand

out=$("$ntmachine" "$root" fsctl '\\.\nothing' 0x90000 2>&1 || true)
expect "fsctl on a missing device" "STATUS_OBJECT_NAME_NOT_FOUND" "$out"

# While one process holds the machine, another is refused with a clear message.
exec 9>"$root/machine.lock"
flock -n 9
out=$("$ntmachine" "$root" boot 2>&1 || true)
expect "a second boot is refused" "is already booted by another process" "$out"
exec 9>&-

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "all ntmachine checks passed"
