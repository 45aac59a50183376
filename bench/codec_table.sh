#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The table of compressed sources: for each codec a clip made by ffmpeg is
# converted by kestrel (video only) and, for comparison, ffmpeg's own decode
# of it given to kestrel as an uncompressed AVI. Prints the PSNR of the luma
# of both outputs against ffmpeg's decode of the source, kestrel's time for
# both, and ffmpeg's decode time of the source alone.
#   bench/codec_table.sh [KESTREL] [SIZE] [SECONDS]   (build/cli/kestrel 352x288 10)
set -euo pipefail
kestrel=${1:-build/cli/kestrel}
size=${2:-352x288}
seconds=${3:-10}
kestrel=$(cd "$(dirname "$kestrel")" && pwd)/$(basename "$kestrel")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

psnr() { # psnr A.yuv B.yuv WxH: mean PSNR-Y over the frames both hold
  python3 - "$1" "$2" "$(( ${3%x*} * ${3#*x} ))" <<'PY'
import sys, math
a = open(sys.argv[1], 'rb').read(); b = open(sys.argv[2], 'rb').read(); n = int(sys.argv[3])
frames = min(len(a), len(b)) // n; total = 0.0
for f in range(frames):
    x = a[f*n:(f+1)*n]; y = b[f*n:(f+1)*n]
    s = sum((p - q) * (p - q) for p, q in zip(x[::3], y[::3])) / len(x[::3])
    total += 99 if s == 0 else 10 * math.log10(65025 / s)
print("%.2f" % (total / frames))
PY
}
now() { date +%s.%N; }

printf "%-14s %-6s %9s %9s %8s %8s %8s\n" codec fourcc "PSNR-Y" "via-dec" "ours s" "dec s" "ffdec s"
while IFS='|' read -r name args mode own; do
  clip=${own:-$size}
  src="$work/$name.avi"
  if ! ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$clip:rate=25" -t "$seconds" $args "$src" 2>/dev/null; then
    printf "%-14s skipped (ffmpeg cannot make it)\n" "$name"; continue
  fi
  fourcc=$(ffprobe -v error -select_streams v -show_entries stream=codec_tag_string -of csv=p=0 "$src")
  ffmpeg -nostdin -v error -i "$src" -fps_mode "$mode" -f rawvideo -pix_fmt gray "$work/ref.yuv"
  ffmpeg -nostdin -v error -i "$src" -fps_mode "$mode" -f rawvideo -pix_fmt bgr24 - |
    ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgr24 -s "$clip" -r 25 -i - -c:v rawvideo "$work/dec.avi"
  t0=$(now); "$kestrel" convert "$src" -o "$work/ours.mpg" --video-only --yes -q >/dev/null 2>&1; t1=$(now)
  "$kestrel" convert "$work/dec.avi" -o "$work/dec.mpg" --video-only --yes -q >/dev/null 2>&1; t2=$(now)
  ffmpeg -nostdin -v error -i "$src" -f null - ; t3=$(now)
  ffmpeg -nostdin -v error -i "$work/ours.mpg" -f rawvideo -pix_fmt gray "$work/ours.yuv"
  ffmpeg -nostdin -v error -i "$work/dec.mpg" -f rawvideo -pix_fmt gray "$work/dec.yuv"
  printf "%-14s %-6s %9s %9s %8.2f %8.2f %8.2f\n" "$name" "$fourcc" \
    "$(psnr "$work/ours.yuv" "$work/ref.yuv" "$clip")" "$(psnr "$work/dec.yuv" "$work/ref.yuv" "$clip")" \
    "$(echo "$t1 - $t0" | bc)" "$(echo "$t2 - $t1" | bc)" "$(echo "$t3 - $t2" | bc)"
  rm -f "$work"/*.yuv "$work"/*.mpg "$work/dec.avi"
done <<'LIST'
mjpeg|-c:v mjpeg -q:v 3|cfr
dv|-c:v dvvideo -pix_fmt yuv420p|cfr|720x576
mpeg4-bframes|-c:v mpeg4 -bf 2 -g 12 -q:v 4|passthrough
h264-bframes|-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p|passthrough
yuy2|-c:v rawvideo -pix_fmt yuyv422 -tag:v YUY2|cfr
uyvy|-c:v rawvideo -pix_fmt uyvy422 -tag:v UYVY|cfr
i420|-c:v rawvideo -pix_fmt yuv420p -tag:v I420|cfr
LIST
