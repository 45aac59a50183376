#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Throughput of a farm on this machine: the same 40-job list worked by one
# worker and by WORKERS workers (`kestrel jobs run --worker`), each from a
# fresh list, each worker on one thread and pinned to a core of its own
# when there are enough. Prints, for both, the time to the last output (the
# newest target) and to the last worker's exit, their difference (how long
# workers linger), and the throughput ratio.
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

cores=$(nproc)
# run WORKERS: "SECONDS-TO-LAST-OUTPUT SECONDS-TO-LAST-EXIT" for WORKERS
# workers over a fresh list.
run() {
  local n="$1" start end i last pin
  rm -rf "$work"/list.dat* "$work"/sources/*.mpg
  "$kestrel" jobs add --job-list "$work/list.dat" -q -y "$work"/sources/clip*.avi
  start=$(date +%s.%N)
  for i in $(seq 1 "$n"); do
    pin=()
    [ "$n" -le "$cores" ] && pin=(taskset -c $((i - 1)))
    KESTREL_THREADS=1 "${pin[@]}" "$kestrel" jobs run --worker --job-list "$work/list.dat" -q &
  done
  wait
  end=$(date +%s.%N)
  local done_count
  done_count=$("$kestrel" jobs list --job-list "$work/list.dat" --json | grep -c '"status": "Done"')
  [ "$done_count" -eq "$jobs" ] || { echo "only $done_count of $jobs jobs Done" >&2; exit 1; }
  last=$(stat -c %.9Y "$work"/sources/*.mpg | sort -n | tail -n1)
  awk -v a="$start" -v o="$last" -v b="$end" 'BEGIN { print o - a, b - a }'
}

load=$(cut -d" " -f1 /proc/loadavg)
read -r one_out one_exit < <(run 1)
read -r many_out many_exit < <(run "$workers")
printf 'cores: %s, load average before: %s, jobs: %s of %s, %s s each\n' "$cores" "$load" "$jobs" "$size" "$seconds"
printf '1 worker:  last output %.2f s, last exit %.2f s (linger %.2f s)\n' "$one_out" "$one_exit" \
  "$(awk -v a="$one_out" -v b="$one_exit" 'BEGIN { print b - a }')"
printf '%s workers: last output %.2f s, last exit %.2f s (linger %.2f s)\n' "$workers" "$many_out" "$many_exit" \
  "$(awk -v a="$many_out" -v b="$many_exit" 'BEGIN { print b - a }')"
printf 'throughput (%s workers over 1 worker, to the last output): %.2f x\n' "$workers" \
  "$(awk -v a="$many_out" -v b="$one_out" 'BEGIN { print b / a }')"
