#!/usr/bin/env bash
# Every tool run with HYL_ROOT unset, or naming a folder that does not exist or a file, says so
# once and ends with a non-zero exit code of its own, not by a signal.
#   tests/no_machine.sh DUSKPRESS PYMCNGINSTALLER KEYPROBE HYLSETUP
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "some data" >"$work/input"
touch "$work/file"
runs=(
  "$1 -i $work/input -o $work/output"
  "$2 -enum"
  "$3 -algo=rsa -numIter=1 -numThreads=1"
  "$4 /qn"
)
failed=0
check() {
  local root="$1" line="$2" run output status
  for run in "${runs[@]}"; do
    status=0
    # shellcheck disable=SC2086 # each run is a program and its arguments
    if [ "$root" = unset ]; then
      output=$(env -u HYL_ROOT $run 2>&1 </dev/null) || status=$?
    else
      output=$(HYL_ROOT="$root" $run 2>&1 </dev/null) || status=$?
    fi
    if [ "$status" -eq 0 ] || [ "$status" -gt 128 ] || [ "$(grep -cFx -- "$line" <<<"$output")" -ne 1 ] ||
      grep -v -Fx -- "$line" <<<"$output" | grep -qiE 'hyl:|error|fail|status'; then
      echo "no_machine: HYL_ROOT $root: '$run' exited $status and said:" >&2
      echo "$output" | head -n 5 >&2
      failed=1
    fi
  done
}
check unset "hyl: HYL_ROOT is not set; it must name the machine folder"
check "$work/missing" "hyl: the machine folder $work/missing (HYL_ROOT) does not exist"
check "$work/file" "hyl: the machine folder $work/file (HYL_ROOT) is not a folder"
[ "$failed" -eq 0 ] && echo "no_machine: every tool said once that it has no machine folder"
exit "$failed"
