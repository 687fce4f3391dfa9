#!/usr/bin/env bash
# memdrive run as the README shows, on a new root and again on the root it left: the machine
# is made with the driver registered the first time only, the client's steps print what they
# found on M:, the drive is unmounted, the verifier reports nothing, and the exit status is 0.
# Usage: memdrive_run.sh MEMDRIVE
set -uo pipefail
memdrive=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/machine
failures=0

fail() { echo "FAIL $1"; echo "$2"; failures=$((failures + 1)); }

expected='memdrive: serving M: from process [0-9]+
client: wrote notes.txt
client: notes.txt holds 21 bytes: "Hello from the client"
client: truncated notes.txt to 0 bytes
client: wrote notes.txt anew
client: notes.txt holds 5 bytes: "Hello"
client: flushed notes.txt
client: notes.txt holds 7 bytes: "Flushed"
client: made Docs
client: wrote Docs\\report.txt
client: Docs\\report.txt holds 8 bytes: "A report"
client: deleted Docs\\report.txt
client: deleted Docs
client: deleted notes.txt
client: reopening notes.txt: error 2 \(the file is gone\)
memdrive: M: unmounted
memdrive: the machine is shut down'

for run in first second; do
  output=$("$memdrive" "$root" 2>&1)
  status=$?
  [ $status -eq 0 ] || fail "$run run exit status $status" "$output"
  steps=$(grep -v -e '^memdrive: created' -e '^memdrive: registered' <<<"$output")
  # The lines joined by "~", matched whole against the expected lines joined alike.
  [[ "$(paste -sd '~' <<<"$steps")" =~ ^$(paste -sd '~' <<<"$expected")$ ]] || fail "$run run steps" "$output"
  made=$(grep -c -e '^memdrive: created the machine' -e '^memdrive: registered the driver' <<<"$output")
  [ "$run" = first ] && [ "$made" -ne 2 ] && fail "first run made nothing" "$output"
  [ "$run" = second ] && [ "$made" -ne 0 ] && fail "second run made the machine again" "$output"
done

# A root that cannot be made is refused.
output=$("$memdrive" /proc/memdrive-root 2>&1)
[ $? -eq 1 ] && grep -q 'cannot create a machine' <<<"$output" || fail "bad root" "$output"
output=$("$memdrive" 2>&1)
[ $? -eq 2 ] || fail "usage" "$output"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo ok
