#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Fuzzes the AVI reader, then the job list, with libFuzzer, each for a
# bounded time.
#   tools/fuzz-avi.sh [SECONDS]   (default 60, for each target)
# Builds both targets with clang++ (-fsanitize=fuzzer,address,undefined)
# through CMake into build-fuzz/core/, seeds the reader's corpus with the AVI
# fixtures and files from our writer, and exits non-zero on any finding
# (the crashing input is left in build-fuzz/). The job-list target reads its
# input as a jobList.dat, saves it again, and runs every job against a tiny
# AVI.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
corpus="$out/fuzz-corpus"
cxx=${CXX_FUZZ:-}
if [ -z "$cxx" ]; then
    for c in clang++ clang++-14 clang++-15 clang++-16; do
        if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
    done
fi
if [ -z "$cxx" ]; then
    echo "fuzz-avi: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
fi
mkdir -p "$out" "$corpus"

# Both targets are built with the core by CMake (clang, libFuzzer, ASan and
# UBSan) into build-fuzz/core/.
cmake -S "$root" -B "$out/core" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTREL_FUZZ=ON -DKESTREL_BUILD_GUI=OFF -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$out/core" --target avi_fuzz avi_seeds job_list_fuzz -j"$(nproc)"

# Seeds: the fixtures (the hostile ones too), and small files of every kind
# our writer makes.
cp "$root"/tests/fixtures/avi/*.avi "$root"/tests/fixtures/hostile/*.avi "$corpus/" 2>/dev/null || true
"$out/core/avi_seeds" "$corpus"

list_corpus="$out/list-corpus"
mkdir -p "$list_corpus"
KESTREL_WRITE_SEEDS="$list_corpus" "$out/core/job_list_fuzz"

cd "$out"
echo "fuzz-avi: the AVI reader for $seconds s"
"$out/core/avi_fuzz" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=2048 -malloc_limit_mb=256 \
    -timeout=10 -print_final_stats=1 "$corpus"
echo "fuzz-avi: the job list (load, save, hand-over and a tiny conversion) for $seconds s"
exec "$out/core/job_list_fuzz" -max_total_time="$seconds" -max_len=2664 -rss_limit_mb=2048 \
    -timeout=30 -print_final_stats=1 "$list_corpus"
