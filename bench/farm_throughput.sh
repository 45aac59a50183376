#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Throughput of a farm on this machine: the same 40-job list worked by one
# worker and by WORKERS workers (`kestrel jobs run --worker`), each from a
# fresh list. Prints both wall-clock times and their ratio; on a machine
# with at least as many cores as workers the ratio is about 1/cores.
#   bench/farm_throughput.sh [KESTREL] [WORKERS] [JOBS] [SIZE] [SECONDS]
#                            (build/cli/kestrel 4 40 352x240 4)
set -euo pipefail
kestrel=${1:-build/cli/kestrel}
workers=${2:-4}
jobs=${3:-40}
size=${4:-352x240}
seconds=${5:-4}
kestrel=$(cd "$(dirname "$kestrel")" && pwd)/$(basename "$kestrel")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$kestrel" sample "$work/source.avi" --size "$size" --fps 25 --seconds "$seconds" >/dev/null
mkdir -p "$work/sources"
for i in $(seq -w 1 "$jobs"); do ln -s "$work/source.avi" "$work/sources/clip$i.avi"; done

# run WORKERS: wall-clock seconds for WORKERS workers over a fresh list.
run() {
  local n="$1" start end i
  rm -rf "$work"/list.dat* "$work"/sources/*.mpg
  "$kestrel" jobs add --job-list "$work/list.dat" -q -y "$work"/sources/clip*.avi
  start=$(date +%s.%N)
  for i in $(seq 1 "$n"); do
    "$kestrel" jobs run --worker --job-list "$work/list.dat" -q &
  done
  wait
  end=$(date +%s.%N)
  local done_count
  done_count=$("$kestrel" jobs list --job-list "$work/list.dat" --json | grep -c '"status": "Done"')
  [ "$done_count" -eq "$jobs" ] || { echo "only $done_count of $jobs jobs Done" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

load=$(cut -d" " -f1 /proc/loadavg)
one=$(run 1)
many=$(run "$workers")
printf 'cores: %s, load average before: %s, jobs: %s of %s, %s s each\n' "$(nproc)" "$load" "$jobs" "$size" "$seconds"
printf '1 worker:  %.2f s\n' "$one"
printf '%s workers: %.2f s\n' "$workers" "$many"
printf 'ratio (%s workers / 1 worker): %.2f\n' "$workers" "$(awk -v a="$many" -v b="$one" 'BEGIN { print a / b }')"
