#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what the command line needs, builds it, writes a sample AVI and
# converts it to a Video CD stream, printing the conversion log and what the
# output holds. Files go to ./demo/ (or $KESTREL_DEMO_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh cli
# The "release" preset: build-release/, Release, the command line alone.
cmake --preset release
cmake --build --preset release -j"$(nproc)"
out=${KESTREL_DEMO_DIR:-$PWD/demo}
mkdir -p "$out"
kestrel=./build-release/cli/kestrel
"$kestrel" sample "$out/sample.avi" --size 352x240 --fps 29.97 --seconds 10 --audio 44100:2:16
"$kestrel" probe "$out/sample.avi"
"$kestrel" convert "$out/sample.avi" -o "$out/sample.mpg" --profile vcd --yes
ls -l "$out/sample.mpg"
if command -v ffprobe >/dev/null; then
  ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,channels,duration \
    -of compact "$out/sample.mpg"
fi
