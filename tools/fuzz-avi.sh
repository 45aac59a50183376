#!/bin/sh
# Fuzzes the AVI reader with libFuzzer for a bounded time.
#   tools/fuzz-avi.sh [SECONDS]   (default 60)
# Builds the target with clang++ (-fsanitize=fuzzer,address,undefined) from
# the reader's own sources into build-fuzz/, seeds the corpus with the AVI
# fixtures and files from our writer, and exits non-zero on any finding
# (the crashing input is left in build-fuzz/).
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

flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -I$root"
san="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
# The reader with the codec layer behind it (libavcodec and friends).
libav=$(pkg-config --cflags --libs libavcodec libavformat libavutil libswscale libswresample)
"$cxx" $flags $san -o "$out/avi_fuzz" \
    "$root/tests/avi/fuzz/avi_fuzz.cpp" "$root/avi/avi_file.cpp" "$root/avi/avi_source.cpp" \
    "$root/avi/video_decoder.cpp" "$root/avi/audio_decoder.cpp" $libav

# Seeds: the fixtures (the hostile ones too), and small files of every kind
# our writer makes.
cp "$root"/tests/fixtures/avi/*.avi "$root"/tests/fixtures/hostile/*.avi "$corpus/" 2>/dev/null || true
"$cxx" $flags -o "$out/avi_seeds" "$root/tests/avi/fuzz/avi_seeds.cpp" \
    "$root/avi/avi_writer.cpp" "$root/avi/avi_sample.cpp"
"$out/avi_seeds" "$corpus"

cd "$out"
exec ./avi_fuzz -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=2048 -malloc_limit_mb=256 \
    -timeout=10 -print_final_stats=1 "$corpus"
