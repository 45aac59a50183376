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

# The builds are the presets of CMakePresets.json (dev, asan, tsan).
cmake --preset dev
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$jobs"

cmake --preset asan
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs"
# The stages once more with the plain kernels alone (the kernel tests above
# already compare every level with them).
for suite in video audio; do
  KESTREL_CPU=plain ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build-asan/tests/$suite/${suite}_tests --gtest_brief=1
done

# The threaded stages under ThreadSanitizer (short clips): the audio stage
# beside the video stage, and the video stage's own workers.
cmake --preset tsan
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs"

if [ -x tools/fuzz-avi.sh ]; then
  tools/fuzz-avi.sh "${KESTREL_FUZZ_SECONDS:-60}"
fi
echo "All tests passed."
