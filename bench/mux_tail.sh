#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The tail of a Video CD conversion (end of the video stage to the target in
# place) on a 60 s 352x240 29.97 fps clip with stereo 44.1 kHz audio, with 1
# and 4 threads pinned to as many cores: the median over the repetitions.
#   bench/mux_tail.sh [BUILD_DIR] [REPETITIONS] [FIRST_CORE]   (build 7 0)
set -euo pipefail
build=${1:-build}
reps=${2:-7}
first=${3:-0}
build=$(cd "$build" && pwd)
kestrel=$build/cli/kestrel
tail_bench=$build/bench/bench_mux_tail
for program in "$kestrel" "$tail_bench"; do
  [ -x "$program" ] || { echo "missing $program: build the project first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$kestrel" sample "$work/clip.avi" --size 352x240 --fps 29.97 --seconds 60 \
  --audio 44100:2:16 >/dev/null
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "%-8s %10s %12s\n" threads "tail ms" "whole ms"
for threads in 1 4; do
  cores="$first-$((first + threads - 1))"
  taskset -c "$cores" "$tail_bench" "$work/clip.avi" "$work/out.mpg" "$reps" "$threads" >"$work/t$threads"
  printf "%-8s %10s %12s\n" "$threads" "$(cut -d' ' -f1 "$work/t$threads" | median)" \
    "$(cut -d' ' -f2 "$work/t$threads" | median)"
done
