#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs from Debian what one part of Kestrel needs, by group:
#   tools/install-deps.sh [cli] [gui] [package] [test]    (default: cli)
#     cli   building and running the command line
#     gui   the desktop window (Qt 6 Widgets, Multimedia and D-Bus, the SVG
#           image plug-in for its icon), on top of cli
#     package  making and checking the Debian packages (dpkg-shlibdeps,
#           lintian, the manual page, desktop entry and metainfo checkers),
#           on top of cli and gui
#     test  the test suite and the benchmarks: GoogleTest, sanitizers and
#           fuzzing (clang), the decoders and probes used as checks, twolame,
#           Xvfb, ImageMagick, Slurm, GNU parallel and a private session bus
#           (dbus-run-session) for the desktop notices; implies cli and gui
# Packages already installed are left alone; apt-get runs through sudo when
# not run as root.
set -euo pipefail

cli=(
  cmake g++ make pkg-config
  libcli11-dev nlohmann-json3-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libavfilter-dev libzimg-dev
)
gui=(
  qt6-base-dev qt6-multimedia-dev libgl-dev libqt6svg6
)
package=(
  dpkg-dev file lintian man-db mandoc desktop-file-utils appstream
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  ffmpeg vcdimager twolame
  xvfb xauth imagemagick dbus-daemon
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  slurm-wlm munge parallel
)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(cli)
packages=()
for group in "${groups[@]}"; do
  case $group in
    cli) packages+=("${cli[@]}") ;;
    gui) packages+=("${cli[@]}" "${gui[@]}") ;;
    package) packages+=("${cli[@]}" "${gui[@]}" "${package[@]}") ;;
    test) packages+=("${cli[@]}" "${gui[@]}" "${test[@]}") ;;
    *)
      echo "install-deps: unknown group '$group' (cli, gui, package or test)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
