#!/bin/sh
# Two benchmark executables' figures, both registering the anchor rsa2048_sign/openssl_speed/1:
# each figure is set beside its own executable's anchor, with its goal and verdict; a figure with no
# rate shows its time, and a goal it cannot be judged by. A third ran its benchmarks in three
# rounds: the median round of a figure is set beside its anchor's median round, which neither its
# first nor its last round would meet, and a figure whose first round failed fails, with the goal
# its other rounds carry.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
awk -f "$here/../table.awk" "$here/pymprov_host_benchmark.csv" "$here/upymprov_road_benchmark.csv" \
  "$here/hylhost_request_benchmark.csv" |
  diff -u "$here/expected.txt" -
