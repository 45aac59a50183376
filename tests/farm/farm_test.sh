#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Farms of workers on one job list, with the real engines started here:
#   slurm     - a one-node Slurm (munged, slurmctld, slurmd on this machine,
#               configured in a temporary folder) runs the sbatch recipe over
#               a 30-job list;
#   parallel  - GNU parallel runs 6 workers over a 30-job list;
#   takeover  - a worker killed with SIGKILL in the middle of a job, and one
#               frozen with SIGSTOP: another worker converts the job (at once
#               for the dead process, after the stale time for the frozen one)
#               and no partial target is left.
#   linger    - a worker waiting for a job another worker holds takes a job
#               added meanwhile at once, and leaves at once when the held job
#               is done (not after its poll time).
#   chaos     - 6 workers over 30 jobs, 7 rounds of SIGKILL (the worker is
#               replaced) or SIGSTOP beyond the stale time and SIGCONT: a
#               frozen worker that wakes up to find its job taken over drops
#               its result, so no target is put in place after its job is
#               Done; after a final `jobs clean` nothing is left beside them.
# Every job must be Done, converted exactly once (one "done" record in its
# log), and its target must decode. Exit 77 (skipped) only when Slurm cannot
# be installed or started here.
set -euo pipefail

mode="$1"
kestrel="$2"
recipe="$3"
here="$(mktemp -d "${TMPDIR:-/tmp}/kestrel-farm.XXXXXX")"
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for f in "$here"/slurm/slurmd.pid "$here"/slurm/slurmctld.pid "$here"/slurm/munged.pid; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null
  done
  sleep 0.5
  for f in "$here"/slurm/slurmd.pid "$here"/slurm/slurmctld.pid "$here"/slurm/munged.pid; do
    [ -s "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null
  done
  rm -rf "$here"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

list="$here/shared/jobList.dat"
mkdir -p "$here/shared/sources"

# N tiny jobs (16 frames of 64x48 with a tone) on the list.
make_list() {
  local n="$1" i
  "$kestrel" sample "$here/shared/tiny.avi" --size "${2:-64x48}" --fps 25 --seconds "${3:-0.64}" >/dev/null
  for i in $(seq -w 1 "$n"); do
    ln -s "$here/shared/tiny.avi" "$here/shared/sources/clip$i.avi"
  done
  "$kestrel" jobs add --job-list "$list" -q -y --video-kbps 200 "$here"/shared/sources/clip*.avi
}

# Every job Done, one "done" record in each job's log, every target decodes.
check_list() {
  local n="$1" done_count logs log target
  done_count=$("$kestrel" jobs list --job-list "$list" --json | grep -c '"status": "Done"' || true)
  [ "$done_count" -eq "$n" ] || fail "$done_count of $n jobs are Done"
  logs=("$list".logs/*.log)
  [ "${#logs[@]}" -eq "$n" ] || fail "${#logs[@]} job logs for $n jobs"
  for log in "${logs[@]}"; do
    [ "$(grep -c '^== .* done$' "$log")" -eq 1 ] || { cat "$log"; fail "$log: not converted exactly once"; }
  done
  for target in "$here"/shared/sources/clip*.mpg; do
    [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$target" | sort | tr '\n' ' ')" = "mp2 mpeg1video " ] ||
      fail "$target: not an MPEG-1 video + MP2 stream"
    ffmpeg -nostdin -v error -xerror -i "$target" -f null - || fail "$target does not decode"
  done
  [ "$(find "$here/shared/sources" -name '*.mpg' | wc -l)" -eq "$n" ] || fail "not $n targets"
  [ -z "$(ls -A "$list.claims")" ] || fail "claims left behind: $(ls "$list.claims")"
}

case "$mode" in
parallel)
  command -v parallel >/dev/null || fail "GNU parallel is not installed (tools/install-deps.sh)"
  make_list 30
  parallel --will-cite -N0 -j 6 "$kestrel" jobs run --worker --job-list "$list" -q ::: 1 2 3 4 5 6 ||
    fail "a worker failed"
  check_list 30
  # Every worker worked: the jobs were spread, not taken by one.
  workers=$(grep -h '^== .* done$' "$list".logs/*.log | awk '{print $5}' | sort -u | wc -l)
  echo "30 jobs, 6 workers, $workers of them converted jobs"
  [ "$workers" -ge 2 ] || fail "only $workers worker converted jobs"
  ;;

slurm)
  for tool in munged mungekey slurmctld slurmd sbatch sinfo; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (slurm-wlm and munge: tools/install-deps.sh)"
  done
  [ "$(id -u)" -eq 0 ] || skip "slurmd must run as root to start jobs"
  make_list 30
  s="$here/slurm"
  mkdir -p "$s/state" "$s/spool"
  mungekey -c -k "$s/munge.key" -b 1024 -f >/dev/null 2>&1 || skip "cannot make a munge key"
  chmod 600 "$s/munge.key"
  munged -f --key-file="$s/munge.key" --socket="$s/munge.sock" --pid-file="$s/munged.pid" \
    --log-file="$s/munged.log" --seed-file="$s/munged.seed" || skip "munged does not start"
  node="$(hostname)"
  port=$((20000 + RANDOM % 20000))
  cat >"$s/slurm.conf" <<CONF
ClusterName=kestreltest
SlurmctldHost=$node
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$s/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$s/state
SlurmdSpoolDir=$s/spool
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/slurmctld.log
SlurmdLogFile=$s/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$node CPUs=$(nproc) State=UNKNOWN
PartitionName=kestrel Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF="$s/slurm.conf"
  slurmctld -i || skip "slurmctld does not start: $(tail -n 3 "$s/slurmctld.log" 2>/dev/null)"
  slurmd || skip "slurmd does not start: $(tail -n 3 "$s/slurmd.log" 2>/dev/null)"
  for _ in $(seq 1 60); do
    sinfo -h -o %t 2>/dev/null | grep -qx idle && break
    sleep 0.5
  done
  sinfo -h -o %t | grep -qx idle ||
    skip "the Slurm node does not come up: $(tail -n 3 "$s/slurmd.log" "$s/slurmctld.log")"
  cd "$here"
  KESTREL="$kestrel" KESTREL_JOB_LIST="$list" KESTREL_WORKER_OPTIONS=-q \
    timeout 300 sbatch --wait --array=1-4 "$recipe" >"$here/sbatch.out" ||
    { cat "$here"/kestrel-farm-*.out 2>/dev/null; fail "the Slurm job failed: $(cat "$here/sbatch.out")"; }
  cat "$here"/kestrel-farm-*.out
  check_list 30
  ;;

takeover)
  export KESTREL_CLAIM_STALE_SECONDS=3
  # One job long enough to be caught in the middle, 2-3 s of encoding.
  "$kestrel" sample "$here/shared/sources/clip1.avi" --size 352x240 --fps 25 --seconds 12 \
    --depth 16 >/dev/null
  "$kestrel" jobs add --job-list "$list" -q -y --video-kbps 1000 "$here/shared/sources/clip1.avi"
  target="$here/shared/sources/clip1.mpg"
  log="$list.logs/$(cd "$list.logs" 2>/dev/null && ls || true)"

  # Starts a worker and waits until it holds the job; prints its pid.
  start_holder() {
    "$kestrel" jobs run --worker --job-list "$list" -q >"$here/holder.out" 2>&1 &
    local pid=$!
    for _ in $(seq 1 500); do
      [ -n "$(ls "$list.claims" 2>/dev/null)" ] && break
      sleep 0.01
    done
    kill -STOP "$pid"
    grep -q "pid $pid started" "$list".logs/*.log || fail "the worker did not start the job"
    echo "$pid"
  }

  for how in killed frozen; do
    holder=$(start_holder)
    pids+=("$holder")
    [ "$how" = killed ] && kill -9 "$holder" && wait "$holder" 2>/dev/null || true
    [ ! -e "$target" ] || fail "$how: a target appeared while its job was unfinished"
    started=$SECONDS
    "$kestrel" jobs run --worker --job-list "$list" -q || fail "$how: the second worker failed"
    took=$((SECONDS - started))
    kill -9 "$holder" 2>/dev/null || true
    log=$(ls "$list".logs/*.log)
    grep -q "pid $holder done" "$log" && fail "$how: the first worker finished the job"
    check_list_one() {
      [ "$(grep -c '^== .* done$' "$log")" -eq 1 ] || { cat "$log"; fail "$how: not converted exactly once"; }
      ffmpeg -nostdin -v error -xerror -i "$target" -f null - || fail "$how: the target does not decode"
      "$kestrel" jobs list --job-list "$list" --json | grep -q '"status": "Done"' || fail "$how: not Done"
    }
    check_list_one
    echo "$how worker: job taken over and converted in ${took}s"
    if [ "$how" = frozen ] && [ "$took" -lt 3 ]; then
      fail "the claim of a live (frozen) worker was taken over before the stale time"
    fi
    # Again, for the next case.
    rm -f "$target" "$log"
    "$kestrel" jobs retry --job-list "$list" -q 1
  done
  ;;

linger)
  # Long stale time: the workers poll every 2 s; only a change wakes them.
  export KESTREL_CLAIM_STALE_SECONDS=600
  now() { date +%s.%N; }
  "$kestrel" sample "$here/shared/long.avi" --size 352x240 --fps 25 --seconds 3 >/dev/null
  "$kestrel" sample "$here/shared/tiny.avi" --size 64x48 --fps 25 --seconds 0.64 >/dev/null
  ln -s "$here/shared/long.avi" "$here/shared/sources/clip1.avi"
  ln -s "$here/shared/tiny.avi" "$here/shared/sources/clip2.avi"
  "$kestrel" jobs add --job-list "$list" -q -y --video-kbps 200 "$here/shared/sources/clip1.avi"
  # The first worker takes the long job and is frozen in it: it holds it.
  { KESTREL_THREADS=1 "$kestrel" jobs run --worker --job-list "$list" -q; now >"$here/a.end"; } &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 1 100); do [ -n "$(ls -A "$list.claims" 2>/dev/null)" ] && break; sleep 0.05; done
  holder_pid=$(pgrep -P "$holder" -f "jobs run --worker" | head -n1)
  [ -n "$holder_pid" ] || fail "the first worker did not start"
  kill -STOP "$holder_pid"
  { "$kestrel" jobs run --worker --job-list "$list" -q; now >"$here/b.end"; } &
  pids+=($!)
  sleep 0.5
  added=$(now)
  "$kestrel" jobs add --job-list "$list" -q -y --video-kbps 200 "$here/shared/sources/clip2.avi"
  for _ in $(seq 1 200); do [ -e "$here/shared/sources/clip2.mpg" ] && break; sleep 0.01; done
  taken=$(awk -v a="$added" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  kill -CONT "$holder_pid"
  wait
  last_output=$(stat -c %.9Y "$here/shared/sources/clip1.mpg")
  linger=$(awk -v t="$last_output" -v a="$(cat "$here/a.end")" -v b="$(cat "$here/b.end")" \
    'BEGIN { m = a > b ? a : b; printf "%.2f", m - t }')
  check_list 2
  echo "a job added while waiting was converted after ${taken}s; the last worker left ${linger}s after the last output"
  awk -v t="$taken" 'BEGIN { exit !(t < 1.0) }' || fail "the added job waited ${taken}s (the poll time)"
  awk -v l="$linger" 'BEGIN { exit !(l < 0.6) }' || fail "the waiting worker lingered ${linger}s"
  ;;

chaos)
  export KESTREL_CLAIM_STALE_SECONDS=3
  make_list 30 352x240 10
  start_worker() {
    "$kestrel" jobs run --worker --job-list "$list" -q >>"$here/workers.out" 2>&1 &
    echo $!
  }
  workers=()
  for _ in 1 2 3 4 5 6; do workers+=("$(start_worker)"); done
  pids+=("${workers[@]}")
  for round in 1 2 3 4 5 6 7; do
    sleep 0.7
    i=$((RANDOM % 6))
    victim=${workers[$i]}
    if [ $((round % 2)) -eq 1 ]; then
      kill -9 "$victim" 2>/dev/null || true
      workers[$i]=$(start_worker)
      pids+=("${workers[$i]}")
    else
      kill -STOP "$victim" 2>/dev/null || true
      sleep 4
      kill -CONT "$victim" 2>/dev/null || true
    fi
  done
  for pid in "${workers[@]}"; do
    for _ in $(seq 1 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  # The workers that were killed left their jobs Waiting; one more finishes them.
  "$kestrel" jobs run --worker --job-list "$list" -q || fail "the last worker failed"
  "$kestrel" jobs clean --job-list "$list" -q
  lost=$(cat "$list".logs/*.log | grep -c '^== .* lost claim' || true)
  check_list 30
  left=$(find "$here/shared/sources" -name '.*' | wc -l)
  [ "$left" -eq 0 ] || fail "left beside the targets: $(find "$here/shared/sources" -name '.*')"
  echo "30 jobs, 6 workers, 7 rounds: every job converted once; $lost results dropped for a lost claim"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
echo "PASS: $mode"
