#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A Kestrel conversion farm under Slurm: an array of workers on one job list.
#
#   KESTREL_JOB_LIST=/shared/farm/jobList.dat sbatch --array=1-32 kestrel-farm.sbatch
#
# Each array task runs one `kestrel jobs run --worker`, which claims the next
# waiting job nobody holds, converts it, marks it Done in the list and goes
# on until no job is left. The job list, the sources and the target folders
# must be on a file system every node shares (NFS is fine); the claims
# ("<list>.claims/") and the per-job logs ("<list>.logs/") are made beside
# the list. Start as many tasks as you like: a task that finds nothing left
# ends at once, and a job whose worker died (node lost, scancel, time-out) is
# taken over by another worker once its claim is stale (60 s without a
# heartbeat; KESTREL_CLAIM_STALE_SECONDS changes it).
#
# Slurm sends SIGTERM at the time limit and on scancel: the worker stops its
# job (which stays Waiting, nothing of it left as the target) and exits 4.
# A failed job stays Waiting with its failure in its log; after it failed
# twice (--max-failures) no worker tries it again until `kestrel jobs retry`.
#
#SBATCH --job-name=kestrel-farm
#SBATCH --array=1-4
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=kestrel-farm-%A_%a.out

set -u
: "${KESTREL_JOB_LIST:?set KESTREL_JOB_LIST to the job list on the shared file system}"
KESTREL="${KESTREL:-kestrel}"

exec "$KESTREL" jobs run --worker --job-list "$KESTREL_JOB_LIST" ${KESTREL_WORKER_OPTIONS:-}
