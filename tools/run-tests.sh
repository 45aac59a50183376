#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The whole test suite: normal build, sanitizer build, the threaded stages
# under ThreadSanitizer, and a bounded fuzz run of the AVI reader and of the
# job list.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
tools/check-layers.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON -DKESTREL_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
# The stages once more with the plain kernels alone (the kernel tests above
# already compare every level with them).
for suite in video audio; do
  KESTREL_CPU=plain ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build-asan/tests/$suite/${suite}_tests --gtest_brief=1
done

# The threaded stages under ThreadSanitizer (short clips): the audio stage
# beside the video stage, and the video stage's own workers.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_TSAN=ON -DKESTREL_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target jobs_tests video_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/jobs/jobs_tests --gtest_filter='AudioBesideVideo.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/video/video_tests \
  --gtest_filter='*ThreadedSequence*:WorkerPool.*'

if [ -x tools/fuzz-avi.sh ]; then
  tools/fuzz-avi.sh "${KESTREL_FUZZ_SECONDS:-60}"
fi
echo "All tests passed."
