#!/usr/bin/env bash
# ./hyl machine on a machine folder whose path holds a space, quotes and non-ASCII: every verb
# works there, stop stops the host that serves it, a second start finds that host and starts none,
# a host whose socket file went away still keeps a second one off the folder, and another user is
# told that they may not stop root's host.
#   tests/machine_script.sh [address|thread]   (the build whose programs the machine runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=()
[ -z "${1:-}" ] || sanitize=(--sanitize "$1")
base=$(mktemp -d /tmp/hyl-machine.XXXXXX)
chmod 755 "$base"
export HYL_ROOT="$base/sp ace 'q\"uo' é"
link="$base/li nk"

# The kernel hosts started on this machine folder that still run.
hosts() {
  local dir
  for dir in /proc/[0-9]*; do
    [ "$(basename "$(readlink "$dir/exe" 2>/dev/null)")" = hylhost ] || continue
    if tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -Fxq -e "HYL_ROOT=$HYL_ROOT" -e "HYL_ROOT=$link"; then
      echo "${dir#/proc/}"
    fi
  done
}

cleanup() {
  local pid
  for pid in $(hosts); do kill -TERM "$pid"; done
  for _ in $(seq 100); do [ -z "$(hosts)" ] && break; sleep 0.1; done
  rm -rf "$base"
}
trap cleanup EXIT

fail() {
  echo "machine_script: $1" >&2
  [ ! -f "$HYL_ROOT/host.log" ] || tail -n 5 "$HYL_ROOT/host.log" >&2
  exit 1
}

# Runs the machine verb, expecting the exit code and a line of its output.
expect() {
  local code="$1" line="$2" output status=0
  shift 2
  output=$("$@" 2>&1) || status=$?
  [ "$status" -eq "$code" ] || fail "'$*' exited $status, not $code: $output"
  grep -Fxq -- "$line" <<<"$output" || fail "'$*' did not say \"$line\": $output"
}

host_count() {
  local count
  count=$(hosts | wc -l)
  [ "$count" -eq "$1" ] || fail "$count kernel hosts serve the folder, not $1"
}

machine=("$top/hyl" machine)
expect 0 "hyl: the machine folder $HYL_ROOT is set up" "${machine[@]}" install ${sanitize[@]+"${sanitize[@]}"}
expect 0 "driver cfHyl $HYL_ROOT/system32/drivers/CfHyl.sys" "${machine[@]}" start ${sanitize[@]+"${sanitize[@]}"}
host_count 1
expect 0 "hyl: the machine $HYL_ROOT runs already" "${machine[@]}" start ${sanitize[@]+"${sanitize[@]}"}
host_count 1
expect 0 "driver cfHyl $HYL_ROOT/system32/drivers/CfHyl.sys" "${machine[@]}" status ${sanitize[@]+"${sanitize[@]}"}
expect 0 "hyl: the kernel host of $HYL_ROOT stopped" "${machine[@]}" stop
host_count 0
expect 0 "hyl: no kernel host runs on $HYL_ROOT" "${machine[@]}" stop

# Another user may not stop root's host, and is told so.
expect 0 "driver cfHyl $HYL_ROOT/system32/drivers/CfHyl.sys" "${machine[@]}" start ${sanitize[@]+"${sanitize[@]}"}
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  expect 1 "hyl: the kernel host of $HYL_ROOT runs as user root; you may not stop it" \
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "${machine[@]}" stop
  host_count 1
else
  echo "machine_script: not root, or no user nobody: another user's stop is not tried"
fi

# A host whose socket file was removed under it still serves the folder: no second host starts.
rm "$HYL_ROOT/kernel.sock"
expect 1 "hyl: the kernel host did not start; see $HYL_ROOT/host.log" "${machine[@]}" start ${sanitize[@]+"${sanitize[@]}"}
host_count 1
grep -Fxq "hylhost: another kernel host serves $HYL_ROOT" "$HYL_ROOT/host.log" || fail "host.log names no other host"
expect 0 "hyl: the kernel host of $HYL_ROOT stopped" "${machine[@]}" stop
host_count 0

# A stop through another path to the folder than the host's leaves the host and its files alone.
ln -s "$HYL_ROOT" "$link"
expect 0 "driver cfHyl $link/system32/drivers/CfHyl.sys" env HYL_ROOT="$link" "${machine[@]}" start ${sanitize[@]+"${sanitize[@]}"}
expect 1 "hyl: a kernel host holds $HYL_ROOT/host.lock but not this path's kernel.sock (started under another path to the folder?); nothing stopped" "${machine[@]}" stop
host_count 1
[ -S "$HYL_ROOT/kernel.sock" ] && [ -f "$HYL_ROOT/host.pid" ] || fail "a stop through another path removed the host's files"
expect 0 "hyl: the kernel host of $link stopped" env HYL_ROOT="$link" "${machine[@]}" stop
host_count 0
echo "machine_script: one kernel host served the folder throughout"
