#!/usr/bin/env bash
# By hand, not in CI (minutes and gigabytes): on a fresh machine with default memory settings, a
# standard user (uid 65534) has Duskpress compress a 1,073,741,823-byte file in one library call
# and one request (-c 0 -k 1048576) with -p hyl and -p hyllz4, decompress it back and compare;
# the kernel host's peak resident size during each run is printed after it. A run of a block size
# (-k) is threaded: its output file is the name given with the thread number, 0, behind it. Run
# as root, after ./hyl build: tests/duskpress_1gib.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export HYL_ROOT
HYL_ROOT=$(mktemp -d /tmp/hyl-1gib-machine.XXXXXX)
work=$(mktemp -d /tmp/hyl-1gib-data.XXXXXX)
trap 'tail -5 "$HYL_ROOT/host.log"; ./hyl machine stop >/dev/null 2>&1 || true; rm -rf "$work" "$HYL_ROOT"' EXIT
chmod 755 "$HYL_ROOT"
chmod 777 "$work"
./hyl machine start >/dev/null
host=$(cat "$HYL_ROOT/host.pid")
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
peak() { grep VmHWM "/proc/$host/status" | awk '{ printf "%.0f MiB", $2 / 1024 }'; }
# From here the peak is the resident size now.
reset_peak() { echo 5 > "/proc/$host/clear_refs"; }

# Text of random words' letters: it compresses, but not to nothing.
head -c 1073741823 < <(base64 -w 76 /dev/urandom) > "$work/input"
chmod 644 "$work/input"
echo "input: $(stat -c %s "$work/input") bytes; host peak before: $(peak)"
for provider in hyl hyllz4; do
  reset_peak
  as_user build/default/bin/Duskpress -p "$provider" -c 0 -k 1048576 -i "$work/input" -o "$work/packed"
  echo "$provider compress: $(stat -c %s "$work/packed0") bytes; host peak: $(peak)"
  reset_peak
  as_user build/default/bin/Duskpress -d -p "$provider" -c 0 -k 1048576 -i "$work/packed0" -o "$work/unpacked"
  cmp "$work/input" "$work/unpacked0"
  echo "$provider decompress: the same bytes; host peak: $(peak)"
  rm -f "$work/packed0" "$work/unpacked0"
done
