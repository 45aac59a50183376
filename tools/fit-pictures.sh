#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the README's side-by-side picture of the ways a source reaches the
# Video CD picture: the 1280x720 source, "crop" (the centre cut of jobs made
# before fitting existed) and "fit" (the whole picture, scaled, with bars),
# each decoded from a real conversion and shown at its display aspect.
#   tools/fit-pictures.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target kestrel -j2 >/dev/null
kestrel="$build/cli/kestrel"
for tool in ffmpeg montage; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (tools/install-deps.sh test)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A wide source with detail up to its edges: the test card and a frame.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=1" \
  -vf "drawbox=x=0:y=0:w=iw:h=ih:color=yellow:t=12" -c:v ffv1 -y "$work/wide.mkv"
for fit in crop fit; do
  "$kestrel" convert "$work/wide.mkv" -o "$work/$fit.mpg" --profile vcd-pal --fit "$fit" \
    --video-only -q -y
done
# The 13th frame of each, shown 4:3 (the Video CD's display aspect) at 384x288.
still() { ffmpeg -nostdin -v error -i "$1" -vf "select=eq(n\,12),scale=$2:flags=lanczos,setsar=1" \
  -frames:v 1 -y "$3"; }
still "$work/wide.mkv" 512x288 "$work/source.png"
still "$work/crop.mpg" 384x288 "$work/crop.png"
still "$work/fit.mpg" 384x288 "$work/fit.png"
# Labels in DejaVu Sans where it is installed (fonts-dejavu-core), else
# ImageMagick's default font.
font=()
dejavu=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -r "$dejavu" ] && font=(-font "$dejavu")
mkdir -p docs/screenshots
montage "${font[@]}" -label "source 1280x720 (16:9)" "$work/source.png" -label "crop (352x288 of the centre)" \
  "$work/crop.png" -label "fit (the whole picture)" "$work/fit.png" -tile 3x1 -geometry +8+8 \
  -pointsize 16 -background white docs/screenshots/fitting.png
echo "Saved docs/screenshots/fitting.png"
