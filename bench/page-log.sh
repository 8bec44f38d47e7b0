#!/bin/sh
# The log pane under a conversion's flood of lines, run by hand: the program's
# real window (the automation build under Xvfb, driven by WebKitWebDriver)
# converts a clip whose ffmpeg logs every frame (-vf showinfo, two lines a
# frame), once with the Log section open and once with it closed. Printed:
# lines per second, how fast the page answers scripts meanwhile, the longest
# frame, and the first frame after opening the section on the whole log.
#   bench/page-log.sh [build-dir] [lines] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
lines=${2:-20000}
rounds=${3:-1}

cmake --build "$build" --target zelvo-video-converter-automation zelvo_bundled_tools >/dev/null
ffmpeg="$build/resources/ffmpeg/ffmpeg"
ffprobe="$build/resources/ffmpeg/ffprobe"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# Tiny frames, so that ffmpeg writes its lines faster than a page could
# lay out one at a time.
frames=$((lines / 2))
echo "making a clip of $frames frames in $work ..."
"$ffmpeg" -y -hide_banner -loglevel error -nostdin -f lavfi \
    -i testsrc=size=64x64:rate=500 -frames:v "$frames" \
    -c:v libx264 -preset ultrafast "$work/frames.mp4"

# A copy of the program whose own folder holds an ffmpeg that adds
# "-vf showinfo" before the video codec of a conversion run; everything else
# is passed on to the bundled one.
mkdir -p "$work/app/ffmpeg"
cp "$build/zelvo-video-converter-automation" "$work/app/"
ln -s "$ffprobe" "$work/app/ffmpeg/ffprobe"
cat > "$work/app/ffmpeg/ffmpeg" <<SCRIPT
#!/bin/sh
n=\$#
for a in "\$@"; do
  [ "\$a" = "-c:v" ] && set -- "\$@" -vf showinfo
  set -- "\$@" "\$a"
done
shift \$n
exec "$ffmpeg" "\$@"
SCRIPT
chmod +x "$work/app/ffmpeg/ffmpeg"

export GSETTINGS_BACKEND="${GSETTINGS_BACKEND:-memory}"
TMPDIR="$work" xvfb-run -a -s "-screen 0 1280x1024x24" \
    node "$here/page-log/driver.mjs" "$work/app/zelvo-video-converter-automation" \
    "$work/frames.mp4" "$work" "$rounds"
