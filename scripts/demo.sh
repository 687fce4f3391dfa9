#!/usr/bin/env bash
# Creates a machine, registers the driver as a service, boots it and shows what it made.
# Usage: scripts/demo.sh [BUILD_DIR [ROOT]]: the build to take the tool and the driver from
# (build, made when missing) and the machine root to create (a new temporary folder by
# default); the root is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -x "$build/platform/machine/ntmachine/ntmachine" ]; then
  scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build"
fi
ntmachine=$build/platform/machine/ntmachine/ntmachine
if [ $# -ge 2 ]; then
  root=$2
  trap 'rm -rf "$root"' EXIT
else
  root=$(mktemp -d)/machine
  trap 'rm -rf "$(dirname "$root")"' EXIT
fi

"$ntmachine" "$root" create --version 10.0.19041 --arch x86
"$ntmachine" "$root" sc create torv6 type= filesys start= system binPath= "$build/kmode/vexocore/torv6.sys"
"$ntmachine" "$root" boot
"$ntmachine" "$root" obj '\Device'
"$ntmachine" "$root" obj '\GLOBAL??'
"$ntmachine" "$root" fsctl '\\.\torv6' 0x92008
