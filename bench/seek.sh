#!/bin/sh
# Seek benchmark, run by hand: a 4 s trim and a preview frame at 590 s of
# recordings without an index (MPEG transport and program streams), which the
# engine reads from a key frame found in ffprobe's packet listing, against the
# same packets remuxed into MP4, whose index ffmpeg's own seek uses; each
# also against bare ffmpeg doing the plain "-ss 590 -i IN" on the same file.
# Printed as medians and ratios, then where the engine's time went.
#   bench/seek.sh [build-dir] [rounds]
# Needs about 1.5 GB of free space in $TMPDIR (or /tmp) for the fixtures.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}

cmake --build "$build" --target zelvo-command-host zelvo_bundled_tools >/dev/null
ffmpeg="$build/resources/ffmpeg/ffmpeg"
ffprobe="$build/resources/ffmpeg/ffprobe"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
ff() { "$ffmpeg" -y -hide_banner -loglevel error -nostdin "$@"; }
echo "making fixtures in $work ..."
# Ten minutes of each, as recorders write them; the three encodings run side
# by side. The HEVC and MPEG-2 pictures are smaller than the H.264 one, to
# keep their encoding short: the seek works on packets, whatever their size.
#  - H.264 in MPEG-TS, 1280x720, 25 fps, B-frames, a key frame every 2 s,
#    AAC sound, the clock starting at 3600 s.
ff -f lavfi -i testsrc2=duration=600:size=1280x720:rate=25 -f lavfi -i sine=duration=600 \
   -c:v libx264 -preset superfast -bf 3 -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac \
   -output_ts_offset 3600 -f mpegts "$work/h264.ts" &
h264=$!
#  - HEVC in MPEG-TS, 640x360, 25 fps, B-frames, a key frame every 5 s.
ff -f lavfi -i testsrc2=duration=600:size=640x360:rate=25 -f lavfi -i sine=duration=600 \
   -c:v libx265 -preset ultrafast \
   -x265-params keyint=125:min-keyint=125:scenecut=0:bframes=3:log-level=error -c:a aac \
   -output_ts_offset 3600 -f mpegts "$work/hevc.ts" &
hevc=$!
#  - MPEG-2 program stream, 720x576 (a DVD's or a DVB recorder's), 25 fps,
#    two B-frames, a group every 50 pictures, MP2 sound.
ff -f lavfi -i testsrc2=duration=600:size=720x576:rate=25 -f lavfi -i sine=duration=600 \
   -c:v mpeg2video -g 50 -bf 2 -b:v 4M -c:a mp2 -f mpeg "$work/mpeg2.mpg" &
mpeg2=$!
wait "$h264"
wait "$hevc"
wait "$mpeg2"
# The same packets with an index.
ff -i "$work/h264.ts" -map 0 -c copy "$work/h264.mp4"
ff -i "$work/hevc.ts" -map 0 -c copy -tag:v hvc1 "$work/hevc.mp4"
ff -i "$work/mpeg2.mpg" -map 0 -c copy "$work/mpeg2.mp4"
for f in h264.ts h264.mp4 hevc.ts hevc.mp4 mpeg2.mpg mpeg2.mp4; do
    printf '  %-10s %5d MB, %s s\n' "$f" $(( $(stat -c %s "$work/$f") / 1000000 )) \
        "$("$ffprobe" -v error -show_entries format=duration -of default=nw=1:nk=1 "$work/$f")"
    cat "$work/$f" > /dev/null  # every side starts from the page cache
done
echo "  (HEVC at 640x360 and MPEG-2 at 720x576, smaller than the H.264 recording, to encode faster)"

# A resource folder whose ffmpeg and ffprobe note when each run started and
# ended, with its arguments, in children.log; used only after the measured
# rounds, to show where the engine's time goes.
mkdir -p "$work/timed/ffmpeg"
for tool in ffmpeg ffprobe; do
    cat > "$work/timed/ffmpeg/$tool" <<SCRIPT
#!/bin/sh
start=\$(date +%s.%N)
"$build/resources/ffmpeg/$tool" "\$@"
rc=\$?
IFS=\$(printf '\\t')
printf '%s\\t%s\\t%s\\t%s\\t%s\\n' "$tool" "\$start" "\$(date +%s.%N)" "\$rc" "\$*" >> "$work/timed/children.log"
exit \$rc
SCRIPT
    chmod +x "$work/timed/ffmpeg/$tool"
done

python3 "$here/seek/driver.py" "$build/zelvo-command-host" "$build/resources" "$work" \
    "$work/timed" "$rounds" \
    "H.264 1280x720, key frame every 2 s" "$work/h264.ts" "$work/h264.mp4" \
    "HEVC 640x360, key frame every 5 s" "$work/hevc.ts" "$work/hevc.mp4" \
    "MPEG-2 720x576 program stream" "$work/mpeg2.mpg" "$work/mpeg2.mp4"
