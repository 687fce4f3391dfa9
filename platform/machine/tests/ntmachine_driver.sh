#!/usr/bin/env bash
# The driver torv6.sys on a machine through ntmachine itself, and the README's demo: each
# command that starts it boots, reports it started and shuts down clean with exit 0.
# Usage: ntmachine_driver.sh NTMACHINE TORV6_SYS DEMO_SH BUILD_DIR
set -uo pipefail
ntmachine=$1 driver=$2 demo=$3 build=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/machine
failures=0

# Runs a command that must exit 0 and print each of the patterns after it.
expect() {
  local name=$1 command=$2
  shift 2
  local output status
  output=$(eval "$command" 2>&1)
  status=$?
  if [ $status -ne 0 ]; then
    echo "FAIL $name: exit $status"; echo "$output"; failures=$((failures + 1)); return
  fi
  for pattern in "$@"; do
    if ! grep -qE -- "$pattern" <<<"$output"; then
      echo "FAIL $name: no \"$pattern\""; echo "$output"; failures=$((failures + 1)); return
    fi
  done
  echo "ok $name"
}

expect create '"$ntmachine" "$root" create --version 10.0.19041 --arch x86' 'created machine'
expect register '"$ntmachine" "$root" sc create torv6 type= filesys start= system binPath= "$driver"' 'SUCCESS'
expect boot '"$ntmachine" "$root" boot' 'torv6 +started' 'shut down: clean'
expect "boot again" '"$ntmachine" "$root" boot' 'torv6 +started' 'shut down: clean'
expect obj '"$ntmachine" "$root" obj "\\Device"' 'torv6'
expect fsctl '"$ntmachine" "$root" fsctl "\\\\.\\torv6" 0x92008' 'STATUS_SUCCESS'
expect demo '"$demo" "$build" "$work/demo"' 'torv6 +started' 'shut down: clean'
[ -e "$work/demo" ] && { echo "FAIL demo: its root was left behind"; failures=$((failures + 1)); }

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
