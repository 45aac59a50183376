#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What decoding a compressed source costs a conversion. For each source
# (640x480, 30 s by default, made by ffmpeg) a --video-only conversion on one
# thread is timed (CPU seconds, peak memory) and set against the same
# conversion of the equivalent raw 4:2:0 AVI plus 1.2 times ffmpeg's own
# single-threaded decode of the source: ratio = ours / that budget, at most
# 1 when decoding costs what decoding costs.
#   bench/source_decoding.sh [KESTREL] [SIZE] [SECONDS]   (build/cli/kestrel 640x480 30)
set -euo pipefail
kestrel=${1:-build/cli/kestrel}
size=${2:-640x480}
seconds=${3:-30}
kestrel=$(cd "$(dirname "$kestrel")" && pwd)/$(basename "$kestrel")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source="-f lavfi -i testsrc2=size=$size:rate=25:duration=$seconds"

cpu() { # cpu OUT COMMAND...: user+system seconds and peak KB into OUT
  local out=$1
  shift
  /usr/bin/time -o "$out" -f "%U %S %M" "$@" >/dev/null 2>&1 || true
}
ours() { # ours FILE: "cpu-seconds peak-MB"
  cpu "$work/t" env KESTREL_THREADS=1 "$kestrel" convert "$1" -o "$work/out.mpg" --video-only -y -q
  awk '{printf "%.2f %.0f", $1 + $2, $3 / 1024}' "$work/t"
}
theirs() { # theirs FILE: ffmpeg's single-threaded decode, cpu-seconds
  cpu "$work/t" ffmpeg -nostdin -v error -threads 1 -i "$1" -f null -
  awk '{printf "%.2f", $1 + $2}' "$work/t"
}

ffmpeg -nostdin -v error -y $source -c:v rawvideo -pix_fmt yuv420p -tag:v I420 "$work/raw.avi"
read -r raw rawMemory <<<"$(ours "$work/raw.avi")"
printf "%-16s %8s %8s %8s %8s %6s %7s\n" source "ours s" "raw s" "ffdec s" budget ratio "peak MB"
printf "%-16s %8s %8s %8s %8s %6s %7s\n" raw.avi "$raw" "$raw" - - - "$rawMemory"
while IFS='|' read -r name args; do
  file="$work/$name"
  if ! ffmpeg -nostdin -v error -y $source $args "$file" 2>/dev/null; then
    printf "%-16s skipped (ffmpeg cannot make it)\n" "$name"
    continue
  fi
  read -r time memory <<<"$(ours "$file")"
  decode=$(theirs "$file")
  budget=$(awk -v r="$raw" -v d="$decode" 'BEGIN{printf "%.2f", r + 1.2 * d}')
  ratio=$(awk -v t="$time" -v b="$budget" 'BEGIN{printf "%.2f", t / b}')
  printf "%-16s %8s %8s %8s %8s %6s %7s\n" "$name" "$time" "$raw" "$decode" "$budget" "$ratio" "$memory"
done <<'EOF'
h264.mp4|-c:v libx264 -g 250 -pix_fmt yuv420p -preset fast
h264.avi|-c:v libx264 -g 250 -pix_fmt yuv420p -preset fast
mpeg4-bf.mkv|-c:v mpeg4 -bf 2 -q:v 4
mpeg4-bf.avi|-c:v mpeg4 -bf 2 -q:v 4
mjpeg.mov|-c:v mjpeg -q:v 4
mjpeg.avi|-c:v mjpeg -q:v 4
EOF
