#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Whole conversion, video stage and audio stage against the peers on a 60 s
# 352x240 29.97 fps clip with stereo 44.1 kHz audio. Each repetition runs
# ours and the peer one after the other; the table gives the median wall
# time and CPU time (user + system) over the repetitions, the ratios
# ours / peer of both, and the largest peak resident memory. The audio stage
# alone is bench_audio_stage_file (the stage on the clip's audio), against
# twolame on the same samples as a WAV file.
#   bench/speed.sh [BUILD_DIR] [REPETITIONS] [SECONDS]   (build 5 60)
# KESTREL_THREADS is passed on to kestrel unchanged.
set -euo pipefail
build=${1:-build}
reps=${2:-5}
seconds=${3:-60}
build=$(cd "$build" && pwd)
kestrel=$build/cli/kestrel
audio_stage=$build/bench/bench_audio_stage_file
for program in "$kestrel" "$audio_stage"; do
  [ -x "$program" ] || { echo "missing $program: build the project first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$kestrel" sample "$work/clip.avi" --size 352x240 --fps 29.97 --seconds "$seconds" \
  --audio 44100:2:16 >/dev/null
have ffmpeg && ffmpeg -v error -i "$work/clip.avi" -vn -c:a pcm_s16le "$work/clip.wav"

# run NAME COMMAND...: one timed run, appended to $work/NAME as "wall cpu kB".
run() {
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    echo "$name failed:" >&2
    cat "$work/err" >&2
    exit 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time" >>"$work/$name"
}

ffmpeg_full=(ffmpeg -v error -y -threads 1 -i "$work/clip.avi" -c:v mpeg1video -b:v 1150k -bf 2
  -g 15 -c:a mp2 -b:a 224k -f vcd "$work/peer.mpg")
ffmpeg_video=(ffmpeg -v error -y -threads 1 -i "$work/clip.avi" -an -c:v mpeg1video -b:v 1150k
  -bf 2 -g 15 -f mpeg1video "$work/peer.m1v")

for ((i = 1; i <= reps; ++i)); do
  run ours_full "$kestrel" convert "$work/clip.avi" -o "$work/ours.mpg" --profile vcd --yes -q
  have ffmpeg && run peer_full "${ffmpeg_full[@]}"
  run ours_video "$kestrel" convert "$work/clip.avi" -o "$work/ours.m1v" --profile vcd \
    --video-only --yes -q
  have ffmpeg && run peer_video "${ffmpeg_video[@]}"
  run ours_audio "$audio_stage" "$work/clip.avi" "$work/ours.mp2"
  if have twolame && have ffmpeg; then
    run peer_audio twolame -P 2 -b 224 -m s "$work/clip.wav" "$work/peer.mp2"
  fi
done

median() { # median COLUMN FILE
  cut -d' ' -f"$1" "$2" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
peak() { cut -d' ' -f3 "$1" | sort -g | tail -1; }

echo "clip: ${seconds} s 352x240 29.97 fps, stereo 44.1 kHz 16-bit; $reps repetitions, medians" \
  "(KESTREL_THREADS=${KESTREL_THREADS:-default}, $(nproc) cores)"
format="%-7s %-30s %8s %8s %8s %8s %7s %7s %7s %7s\n"
printf "$format" stage peer "ours s" "ours cpu" "peer s" "peer cpu" "wall x" "cpu x" "ours MB" \
  "peer MB"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { # row STAGE PEER-DESCRIPTION
  local ours=$work/ours_$1 peer=$work/peer_$1
  local ow oc
  ow=$(median 1 "$ours")
  oc=$(median 2 "$ours")
  if [ ! -s "$peer" ]; then
    printf "$format" "$1" "$2: not installed, skipped" "$ow" "$oc" - - - - \
      "$(($(peak "$ours") / 1024))" -
    return
  fi
  local pw pc
  pw=$(median 1 "$peer")
  pc=$(median 2 "$peer")
  printf "$format" "$1" "$2" "$ow" "$oc" "$pw" "$pc" "$(ratio "$ow" "$pw")" "$(ratio "$oc" "$pc")" \
    "$(($(peak "$ours") / 1024))" "$(($(peak "$peer") / 1024))"
}
row full "ffmpeg -threads 1 -f vcd"
row video "ffmpeg -threads 1 mpeg1video"
row audio "twolame -P 2 -b 224"
