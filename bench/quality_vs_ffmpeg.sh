#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Picture quality of the two tunings against ffmpeg's MPEG-1 video encoder at
# the same settings, on ten clips made by ffmpeg's generators (one a grainy still
# made by ImageMagick) at two sizes.
# Every encoder codes the identical YCbCr (what our encoder read from the
# AVI, per tuning); PSNR-Y is measured by decoding each stream with ffmpeg
# against that YCbCr; the decoder buffer of each stream is walked.
#
#   bench/quality_vs_ffmpeg.sh [BUILD_DIR] [FRAMES] [compare|rates]
#
# PSNR-Y columns read "PSNR/worst": worst is how far the picture's worst
# macroblock row lies below that picture's PSNR-Y, the largest over the
# clip (a picture that runs out of bits shows flat rows). The "ffbest" row
# is ffmpeg's best settings (rate-distortion macroblock decision, trellis,
# rate-distortion comparisons) aimed again at our rate when it missed it by
# more than 2 %.
#
# compare (the default): one row per clip, size, rate and encoder: kbit/s,
# PSNR-Y, CPU seconds, the speed ratio to ffmpeg (-threads 1),
# overflows/underflows, and whether ffmpeg and GStreamer decode our stream
# without a complaint. ffmpeg gets the quality tuning's rate and usually
# ends a little above or below it, so a "matched" row repeats the quality
# tuning with its target at ffmpeg's achieved rate (the largest 8192 bit/s
# step not above it): PSNR-Y at equal bits.
#
# rates: the quality tuning alone at the video rate of every profile (with
# the default 112 kbit/s audio and video-only), every clip and both sizes:
# kbit/s, its distance from the target, overflows/underflows, decoders.
set -euo pipefail
build=${1:-build}
frames=${2:-90}
mode=${3:-compare}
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
    # Content that cannot fit the rate: cellular patterns without a
    # gradient for the motion search, scrolling or changing everywhere.
    cellauto) src="cellauto=size=$size:rate=$rate:rule=30:full=1" ;;
    # The same with the lower third of the picture flat grey.
    cellflat) src="cellauto=size=$size:rate=$rate:rule=30:full=1,drawbox=y=ih*2/3:w=iw:h=ih/3:color=gray:t=fill" ;;
    life) src="life=size=$size:rate=$rate:mold=10:ratio=0.5:death_color=#004000:life_color=#ffffff" ;;
    barsnoise) src="smptebars=size=$size:rate=$rate,noise=alls=25:allf=t+u" ;;
    photo) # a grainy still made by ImageMagick, slowly zoomed and panned
        convert -size "$size" -seed 7 plasma:fractal -blur 0x1 -attenuate 0.6 \
            +noise Gaussian "$work/photo.png"
        ffmpeg -nostdin -v error -y -loop 1 -framerate $rate -i "$work/photo.png" \
            -vf "noise=alls=12:allf=t,zoompan=z='1+0.004*on':x='iw/2-(iw/zoom/2)+on':y='ih/2-(ih/zoom/2)':d=1:s=$size:fps=$rate" \
            -frames:v "$frames" -c:v rawvideo -pix_fmt bgr24 "$out"
        echo "$out"
        return ;;
    esac
    ffmpeg -nostdin -v error -y -f lavfi -i "$src" -frames:v "$frames" -c:v rawvideo \
        -pix_fmt bgr24 "$out"
    echo "$out"
}

psnr() { # stream yuv size -> "PSNR-Y worst-row-dB" (every coded picture once: no frame-rate fill)
    ffmpeg -nostdin -v error -y -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p \
        "$work/decoded.yuv"
    local p w
    read -r p w _ < <("$tool" --rows "$work/decoded.yuv" "$2" "${3%x*}" "${3#*x}")
    echo "$p/$w"
}

walk() { # stream -> "overflows/underflows"
    local over under
    read -r _ over under _ < <("$tool" --walk "$1")
    echo "$over/$under"
}

decodes() { # stream -> "ok", or which decoder complained (ffmpeg, gst)
    local verdict=
    local messages
    messages=$(ffmpeg -nostdin -v error -i "$1" -f null - 2>&1) && [ -z "$messages" ] || verdict=ffmpeg
    if command -v gst-launch-1.0 >/dev/null; then
        timeout 120 gst-launch-1.0 -q filesrc location="$1" ! decodebin ! fakesink >/dev/null 2>&1 ||
            verdict="${verdict:+$verdict,}gst"
    fi
    echo "${verdict:-ok}"
}

if [ "$mode" = rates ]; then
    # Video rates of the profiles in 8192 bit/s steps: Internet Low Band
    # video-only (12), Half Screen (41 - 18 for the audio), Full Screen
    # (60 - 18), NTSC/PAL (137 - 18), Video CD (140). With audio, Internet
    # Low Band keeps 16 kbit/s, which no 352x240 picture sequence reaches.
    printf '%-10s %-8s %9s %9s %7s %-8s %s\n' clip size target kbit/s diff% vbv decodes
    for size in 352x240 640x480; do
        for name in testsrc2 mandelbrot pan cuts noise; do
            avi=$(clip "$name" "$size")
            for units in 12 23 41 42 60 119 137 140; do
                read -r _ k _ _ bitrate < <("$tool" "$avi" "$(awk -v u=$units 'BEGIN{print u*8.192}')" quality "$work/q.m1v")
                diff=$(awk -v k="$k" -v b="$bitrate" 'BEGIN{printf "%+.1f", (k*1000/b-1)*100}')
                printf '%-10s %-8s %9.1f %9s %7s %-8s %s\n' "$name" "$size" "$(awk -v b="$bitrate" 'BEGIN{print b/1000}')" "$k" "$diff" "$(walk "$work/q.m1v")" "$(decodes "$work/q.m1v")"
            done
            rm -f "$avi"
        done
    done
    exit 0
fi

printf '%-10s %-8s %-8s %9s %13s %7s %6s %-8s %s\n' clip size encoder kbit/s PSNR-Y/worst cpu_s ratio vbv decodes
for setting in "352x240 1150" "640x480 3000" "640x480 344"; do
    set -- $setting
    size=$1 kbps=$2
    for name in testsrc2 mandelbrot pan cuts noise cellauto cellflat life barsnoise photo; do
        avi=$(clip "$name" "$size")
        declare -A kb ps cpu vbv dec
        for tuning in classic quality; do
            read -r n k c stuff bitrate < <("$tool" "$avi" "$kbps" "$tuning" "$work/$tuning.m1v" "$work/$tuning.yuv")
            kb[$tuning]=$k cpu[$tuning]=$c
            ps[$tuning]=$(psnr "$work/$tuning.m1v" "$work/$tuning.yuv" "$size")
            vbv[$tuning]=$(walk "$work/$tuning.m1v")
            dec[$tuning]=$(decodes "$work/$tuning.m1v")
        done
        # ffmpeg codes the quality tuning's YCbCr at the quality tuning's rate.
        /usr/bin/time -f '%U %S' -o "$work/time" ffmpeg -nostdin -v error -y -threads 1 \
            -f rawvideo -pix_fmt yuv420p -s "$size" -r $rate -i "$work/quality.yuv" \
            -c:v mpeg1video -b:v "$bitrate" -minrate "$bitrate" -maxrate "$bitrate" \
            -bufsize 327680 -g 15 -bf 2 -threads 1 -f mpeg1video "$work/ffmpeg.m1v"
        fcpu=$(awk '{print $1+$2}' "$work/time")
        fps=$(psnr "$work/ffmpeg.m1v" "$work/quality.yuv" "$size")
        fk=$(awk -v b=$(stat -c %s "$work/ffmpeg.m1v") -v n="$n" 'BEGIN{printf "%.1f", b*8/(n*1001/30000)/1000}')
        fvbv=$(walk "$work/ffmpeg.m1v")
        # ffmpeg's best settings, rate-matched within 2 % where it can be.
        target=$bitrate
        for attempt in 1 2 3; do
            /usr/bin/time -f '%U %S' -o "$work/time" ffmpeg -nostdin -v error -y -threads 1 \
                -f rawvideo -pix_fmt yuv420p -s "$size" -r $rate -i "$work/quality.yuv" \
                -c:v mpeg1video -b:v "$target" -minrate "$target" -maxrate "$target" \
                -bufsize 327680 -g 15 -bf 2 -mbd rd -trellis 1 -cmp rd -subcmp rd -last_pred 3 \
                -threads 1 -f mpeg1video "$work/ffbest.m1v" 2>/dev/null || break
            bk=$(awk -v b=$(stat -c %s "$work/ffbest.m1v") -v n="$n" 'BEGIN{printf "%.1f", b*8/(n*1001/30000)/1000}')
            off=$(awk -v a="$bk" -v q="${kb[quality]}" 'BEGIN{d=a/q-1; print (d>0.02||d<-0.02)?1:0}')
            [ "$off" = 1 ] || break
            # Content ffmpeg cannot bring near the rate (it overshoots
            # by far, breaking the buffer) is left at the last try: asked
            # for much less, ffmpeg gives up on it.
            next=$(awk -v t="$target" -v a="$bk" -v q="${kb[quality]}" -v b="$bitrate" 'BEGIN{n=t*q/a; if (n < 0.5*b) n=0; printf "%.0f", n}')
            [ "$next" != 0 ] || break
            target=$next
        done
        bcpu=$(awk '{print $1+$2}' "$work/time")
        bps=$(psnr "$work/ffbest.m1v" "$work/quality.yuv" "$size")
        bvbv=$(walk "$work/ffbest.m1v")
        # The quality tuning again, aimed at ffmpeg's achieved rate.
        matched=$(awk -v f="$fk" 'BEGIN{print int(f*1000/8192)*8.192}')
        read -r _ mk mc _ _ < <("$tool" "$avi" "$matched" quality "$work/matched.m1v")
        mps=$(psnr "$work/matched.m1v" "$work/quality.yuv" "$size")
        for tuning in classic quality; do
            ratio=$(awk -v a="${cpu[$tuning]}" -v b="$fcpu" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "-" }')
            printf '%-10s %-8s %-8s %9s %13s %7s %6s %-8s %s\n' "$name" "$size" "$tuning" "${kb[$tuning]}" "${ps[$tuning]}" "${cpu[$tuning]}" "$ratio" "${vbv[$tuning]}" "${dec[$tuning]}"
        done
        printf '%-10s %-8s %-8s %9s %13s %7s %6s %-8s %s\n' "$name" "$size" matched "$mk" "$mps" "$mc" - "$(walk "$work/matched.m1v")" "$(decodes "$work/matched.m1v")"
        printf '%-10s %-8s %-8s %9s %13s %7s %6s %-8s %s\n' "$name" "$size" ffmpeg "$fk" "$fps" "$fcpu" 1.00 "$fvbv" -
        printf '%-10s %-8s %-8s %9s %13s %7s %6s %-8s %s\n' "$name" "$size" ffbest "$bk" "$bps" "$bcpu" - "$bvbv" -
        rm -f "$avi"
    done
done
