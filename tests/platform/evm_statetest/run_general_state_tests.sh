#!/usr/bin/env bash
# Runs evm-statetest over the shared GeneralStateTests and our own Prague state tests; every
# revision's entries run under its own rules. Fails when the closing line shows no Prague
# entries, since the node runs Prague. Skips (77) when the shared fixtures are absent, except
# under CI=true, where that fails.
set -uo pipefail
runner=${1:?runner} fixtures=${FIXTURES_DIR:-${2:?fixtures dir}} known=${3:?known failures}
own=${4:?own state tests}
dir="$fixtures/ethereum-tests/GeneralStateTests"
if [[ ! -d $dir ]]; then
  if [[ ${CI:-} == true ]]; then
    echo "shared fixtures missing under CI: $dir"
    exit 1
  fi
  echo "skipped: shared fixtures missing (set FIXTURES_DIR): $dir"
  exit 77
fi
out=$("$runner" --known-failures "$known" "$dir" "$own")
status=$?
printf '%s\n' "$out"
if ! tail -n 1 <<<"$out" | grep -Eq '[(, ][1-9][0-9]* Prague[,)]'; then
  echo "no Prague entries ran"
  exit 1
fi
exit $status
