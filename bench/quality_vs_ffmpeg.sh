#!/usr/bin/env bash
# Picture quality of the two tunings against ffmpeg's MPEG-1 video encoder at
# the same settings, on five clips made by ffmpeg's generators at two sizes.
# Every encoder codes the identical YCbCr (what our encoder read from the
# AVI, per tuning); PSNR-Y is measured by decoding each stream with ffmpeg
# against that YCbCr; the decoder buffer of each stream is walked.
#
#   bench/quality_vs_ffmpeg.sh [BUILD_DIR] [FRAMES]
#
# Prints one row per clip, size and encoder: kbit/s, PSNR-Y, CPU seconds,
# the speed ratio to ffmpeg (-threads 1), and overflows/underflows.
set -euo pipefail
build=${1:-build}
frames=${2:-90}
tool="$build/bench/bench_quality_encode"
[ -x "$tool" ] || { echo "build $tool first" >&2; exit 1; }
work=$(mktemp -d /tmp/kestrel_quality.XXXXXX)
trap 'rm -rf "$work"' EXIT

rate=30000/1001
clip() { # name size -> AVI of the clip
    local name=$1 size=$2 out="$work/$1_$2.avi" src
    case $name in
    testsrc2) src="testsrc2=size=$size:rate=$rate" ;;
    mandelbrot) src="mandelbrot=size=$size:rate=$rate" ;;
    pan) src="nullsrc=s=$size:r=$rate,geq=lum='128+50*sin((X+3*N)/6.3)*sin((Y+N)/4.1)+30*sin((X+3*N)*(Y+N)/1500)':cb='128+40*sin((X+3*N)/23)':cr='128+40*cos((Y+N)/17)',format=yuv420p" ;;
    cuts) local n=$((frames / 5 + 1))
        src="testsrc2=size=$size:rate=$rate,trim=end_frame=$n,format=yuv420p[a];mandelbrot=size=$size:rate=$rate,trim=end_frame=$n,format=yuv420p[b];smptebars=size=$size:rate=$rate,trim=end_frame=$n,format=yuv420p[c];nullsrc=s=$size:r=$rate,geq=lum='128+60*sin((X+5*N)/9)*cos(Y/7)':cb=110:cr=150,trim=end_frame=$n,format=yuv420p[d];rgbtestsrc=size=$size:rate=$rate,trim=end_frame=$n,format=yuv420p[e];[a][b][c][d][e]concat=n=5" ;;
    noise) src="color=c=0x808080:s=$size:r=$rate,noise=alls=40:allf=t+u" ;;
    esac
    ffmpeg -nostdin -v error -y -f lavfi -i "$src" -frames:v "$frames" -c:v rawvideo \
        -pix_fmt bgr24 "$out"
    echo "$out"
}

psnr() { # stream yuv size -> PSNR-Y (every coded picture once: no frame-rate fill)
    ffmpeg -nostdin -v error -y -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p \
        "$work/decoded.yuv"
    ffmpeg -nostdin -v info -f rawvideo -pix_fmt yuv420p -s "$3" -i "$work/decoded.yuv" \
        -f rawvideo -pix_fmt yuv420p -s "$3" -i "$2" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
        sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1
}

printf '%-10s %-8s %-8s %9s %7s %7s %6s %s\n' clip size encoder kbit/s PSNR-Y cpu_s ratio "vbv(over/under)"
for setting in "352x240 1150" "640x480 3000"; do
    set -- $setting
    size=$1 kbps=$2
    for name in testsrc2 mandelbrot pan cuts noise; do
        avi=$(clip "$name" "$size")
        declare -A kb ps cpu vbv
        for tuning in classic quality; do
            read -r n k c stuff bitrate < <("$tool" "$avi" "$kbps" "$tuning" "$work/$tuning.m1v" "$work/$tuning.yuv")
            kb[$tuning]=$k cpu[$tuning]=$c
            ps[$tuning]=$(psnr "$work/$tuning.m1v" "$work/$tuning.yuv" "$size")
            read -r _ over under _ < <("$tool" --walk "$work/$tuning.m1v")
            vbv[$tuning]="$over/$under"
        done
        # ffmpeg codes the quality tuning's YCbCr at the quality tuning's rate.
        /usr/bin/time -f '%U %S' -o "$work/time" ffmpeg -nostdin -v error -y -threads 1 \
            -f rawvideo -pix_fmt yuv420p -s "$size" -r $rate -i "$work/quality.yuv" \
            -c:v mpeg1video -b:v "$bitrate" -minrate "$bitrate" -maxrate "$bitrate" \
            -bufsize 327680 -g 15 -bf 2 -threads 1 -f mpeg1video "$work/ffmpeg.m1v"
        fcpu=$(awk '{print $1+$2}' "$work/time")
        fps=$(psnr "$work/ffmpeg.m1v" "$work/quality.yuv" "$size")
        fk=$(awk -v b=$(stat -c %s "$work/ffmpeg.m1v") -v n="$n" 'BEGIN{printf "%.1f", b*8/(n*1001/30000)/1000}')
        read -r _ fover funder _ < <("$tool" --walk "$work/ffmpeg.m1v")
        for tuning in classic quality; do
            ratio=$(awk -v a="${cpu[$tuning]}" -v b="$fcpu" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "-" }')
            printf '%-10s %-8s %-8s %9s %7s %7s %6s %s\n' "$name" "$size" "$tuning" "${kb[$tuning]}" "${ps[$tuning]}" "${cpu[$tuning]}" "$ratio" "${vbv[$tuning]}"
        done
        printf '%-10s %-8s %-8s %9s %7s %7s %6s %s\n' "$name" "$size" ffmpeg "$fk" "$fps" "$fcpu" 1.00 "$fover/$funder"
        rm -f "$avi"
    done
done
