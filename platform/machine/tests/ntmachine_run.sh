#!/usr/bin/env bash
# ntmachine's run: a program of the machine gets its arguments and its exit code is the tool's;
# Ctrl+C at the terminal reaches the console control handler it set, and a program without
# one is ended with STATUS_CONTROL_C_EXIT (the tool exits 1); a program the machine does not
# hold is refused.
# Usage: ntmachine_run.sh NTMACHINE TESTPROG_EXE
set -uo pipefail
ntmachine=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/machine
failures=0
fail() { echo "FAIL $1"; echo "$2"; failures=$((failures + 1)); }

"$ntmachine" "$root" create >/dev/null || fail create ""
mkdir -p "$root/C/Programs" && cp "$program" "$root/C/Programs/testprog.exe"

output=$("$ntmachine" "$root" run 'C:\Programs\testprog.exe' args 'two words' 2>&1)
status=$?
[ $status -eq 3 ] || fail "args exit $status" "$output"
grep -q '^argument 2: two words$' <<<"$output" || fail "args" "$output"

# Started in the background, interrupted once the program says it is ready.
interrupt() {
  local mode=$1 log=$work/$1.log
  setsid "$ntmachine" "$root" run 'C:\Programs\testprog.exe' "$mode" >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 100); do grep -q ready "$log" && break; sleep 0.1; done
  kill -INT "$pid"
  wait "$pid"
  echo $?
}
status=$(interrupt wait)
[ "$status" -eq 0 ] && grep -q stopped "$work/wait.log" || fail "handled Ctrl+C: exit $status" "$(cat "$work/wait.log")"
status=$(interrupt nohandler)
[ "$status" -eq 1 ] ||
  fail "unhandled Ctrl+C: exit $status" "$(cat "$work/nohandler.log")"

output=$("$ntmachine" "$root" run 'C:\Programs\missing.exe' 2>&1)
[ $? -eq 1 ] && grep -q 'cannot load' <<<"$output" || fail "missing program" "$output"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo ok
