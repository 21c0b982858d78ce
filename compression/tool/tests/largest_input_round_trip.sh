#!/usr/bin/env bash
# Duskpress at its input limit, by hand (too big for CI, which does not run it): 1,073,741,823
# random bytes, the largest input it compresses, go through the accelerator with -p hyl and
# -p hyllz4 and back, and must come back the same. Run as root from the checkout, after
# ./hyl build: it starts a kernel host on a machine folder of its own and stops it at the end.
# About 5 GB of memory and 3.5 GB in the folder (TMPDIR, else /tmp).
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
duskpress="$top/build/default/bin/Duskpress"
HYL_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/hyl-largest-input-XXXXXX")
export HYL_ROOT
trap '"$top/hyl" machine stop >/dev/null 2>&1 || true; rm -rf "$HYL_ROOT"' EXIT

"$top/hyl" machine start >/dev/null
head -c 1073741823 /dev/urandom >"$HYL_ROOT/input"
failed=0
# Runs Duskpress with the arguments; on failure says what failed with its last lines.
run() {
  local what=$1 status=0
  shift
  "$duskpress" "$@" >"$HYL_ROOT/run.log" || status=$?
  if [ $status -ne 0 ]; then
    echo "$what failed (exit $status):"
    tail -5 "$HYL_ROOT/run.log"
    failed=1
  fi
  return $status
}
for provider in hyl hyllz4; do
  packed="$HYL_ROOT/packed.$provider"
  back="$HYL_ROOT/back.$provider"
  run "$provider: compression" -p "$provider" -i "$HYL_ROOT/input" -o "$packed" || continue
  echo "$provider: 1073741823 bytes compress to $(stat -c %s "$packed") bytes"
  run "$provider: decompression" -d -p "$provider" -i "$packed" -o "$back" || continue
  if cmp -s "$HYL_ROOT/input" "$back"; then
    echo "$provider: decompressed back to the same 1073741823 bytes"
  else
    echo "$provider: decompressed to other bytes ($(stat -c %s "$back") bytes)"
    failed=1
  fi
  rm -f "$packed" "$back"
done
exit $failed
