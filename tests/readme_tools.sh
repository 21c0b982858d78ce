#!/usr/bin/env bash
# Runs, as written, every command of the README's tool sections (the crypto tools and HylSetup)
# in this checkout, after the README's own `./hyl machine start`: each command is shown with what
# it printed, and the first one that fails ends the script with its code. Run as root from a
# fresh clone: tests/readme_tools.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The indented lines of the README's sections whose headings are given.
commands() {
  awk -v sections="$1" '
    /^## / { on = index(sections, "|" substr($0, 4) "|") > 0; next }
    on && /^    [^ ]/ { print substr($0, 5) }' README.md
}

./hyl machine start
export HYL_ROOT=$PWD/build/machine
count=0
while IFS= read -r command; do
  echo "\$ $command"
  bash -c "$command" </dev/null || { echo "readme_tools: the command above failed ($?)" >&2; exit 1; }
  count=$((count + 1))
done < <(commands "|The crypto tools: Keyprobe and PymCNGInstaller|HylSetup|")
[ "$count" -gt 0 ] || { echo "readme_tools: no commands found in the README" >&2; exit 1; }
echo "readme_tools: all $count commands ran"
