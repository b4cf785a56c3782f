#!/bin/sh
# Each refused command line: exit status 2 and the usage text on standard error, never a crash.
tool="$1"
fixture="$2"
failed=0
check() {
  err=$("$tool" "$@" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 2 ] || ! printf '%s\n' "$err" | grep -q '^usage: evm-statetest '; then
    echo "FAIL: evm-statetest $* -> exit $status: $err"
    failed=1
  fi
}
check --jobs abc "$fixture"
check --jobs "" "$fixture"
check --jobs -1 "$fixture"
check --jobs 3x "$fixture"
check --jobs 99999999999999999999 "$fixture"
check "$fixture" --jobs
check --no-such-option "$fixture"
check --fork Berlin "$fixture"
check
exit $failed
