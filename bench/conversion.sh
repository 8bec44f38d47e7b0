#!/bin/sh
# Conversion benchmark, run by hand: a conversion through the command host
# against bare ffmpeg with the same arguments, the delay from cancel to the
# error event, and a run with 100,000 error-output lines, printed as ratios.
#   bench/conversion.sh [build-dir] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-3}

cmake --build "$build" --target zelvo-command-host zelvo_bundled_tools >/dev/null
ffmpeg="$build/resources/ffmpeg/ffmpeg"
ffprobe="$build/resources/ffmpeg/ffprobe"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
ff() { "$ffmpeg" -y -hide_banner -loglevel error -nostdin "$@"; }
echo "making fixtures in $work ..."
# 10 s of 1280x720 with sound, the conversion's input.
ff -f lavfi -i testsrc2=duration=10:size=1280x720:rate=25 -f lavfi -i sine=duration=10 \
   -c:v libx264 -preset ultrafast -c:a aac "$work/in720.mp4"
# A long input that a cancel can interrupt.
ff -f lavfi -i testsrc2=duration=120:size=640x360:rate=25 -c:v libx264 -preset ultrafast \
   "$work/long.mp4"
# 50,000 tiny frames without sound; with showinfo ffmpeg writes two lines a frame.
ff -f lavfi -i testsrc=size=64x64:rate=500:duration=100 -c:v libx264 -preset ultrafast \
   "$work/frames.mp4"

# A resource folder whose ffmpeg adds "-vf showinfo" before the video codec of
# a conversion run, so that it logs every frame; everything else is passed on.
mkdir -p "$work/lines/ffmpeg"
ln -s "$ffprobe" "$work/lines/ffmpeg/ffprobe"
cat > "$work/lines/ffmpeg/ffmpeg" <<SCRIPT
#!/bin/sh
n=\$#
for a in "\$@"; do
  [ "\$a" = "-c:v" ] && set -- "\$@" -vf showinfo
  set -- "\$@" "\$a"
done
shift \$n
exec "$ffmpeg" "\$@"
SCRIPT
chmod +x "$work/lines/ffmpeg/ffmpeg"

TMPDIR="$work" python3 "$here/conversion/driver.py" "$build/zelvo-command-host" \
    "$build/resources" "$work" "$work/in720.mp4" "$work/long.mp4" "$work/lines" \
    "$work/frames.mp4" "$rounds"
