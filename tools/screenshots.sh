#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Takes the README's screenshots of the desktop window under Xvfb: the main
# window with a few jobs, the expanded Options dialog of the first one, the
# window playing the first job's film in its preview, and the About box.
#   tools/screenshots.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target kestrel kestrel-gui -j2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KESTREL_JOB_LIST="$work/jobList.dat"
kestrel="$build/cli/kestrel"

"$kestrel" sample "$work/holiday.avi" --size 352x240 --fps 29.97 --seconds 2 >/dev/null
"$kestrel" sample "$work/garden.avi" --size 320x240 --fps 25 --seconds 2 >/dev/null
"$kestrel" sample "$work/interview.avi" --size 352x288 --fps 25 --seconds 2 --audio 22050:1:16 >/dev/null
"$kestrel" jobs -q -y add "$work/holiday.avi" --profile vcd
"$kestrel" jobs -q -y add "$work/garden.avi" --profile pal
"$kestrel" jobs -q -y add "$work/interview.avi" --profile full-screen
"$kestrel" jobs -q skip 2
"$kestrel" jobs -q run --job 1 >/dev/null

mkdir -p docs/screenshots
xvfb-run -a -s "-screen 0 1280x800x24" "$build/ui/kestrel-gui" --screenshots "$work/shots"
shots=(main-window options-dialog main-window-preview about-box)
for shot in "${shots[@]}"; do
  cp "$work/shots/$shot.png" docs/screenshots/
  echo "Saved docs/screenshots/$shot.png"
done
# The same window under a dark palette.
xvfb-run -a -s "-screen 0 1280x800x24" "$build/ui/kestrel-gui" --dark --screenshots "$work/dark"
cp "$work/dark/main-window.png" docs/screenshots/main-window-dark.png
echo "Saved docs/screenshots/main-window-dark.png"
