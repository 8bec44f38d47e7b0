#!/bin/sh
# Media benchmark, run by hand: probe_media, mp4_duration and trim_snapshot
# side by side with bare ffprobe/ffmpeg in one run, printed as ratios.
#   bench/media.sh [build-dir] [rounds]
# Needs about 1.1 GiB of free space in $TMPDIR (or /tmp) for the big MP4.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-15}

cmake --build "$build" --target zelvo_engine zelvo-command-host zelvo_bundled_tools >/dev/null
ffmpeg="$build/resources/ffmpeg/ffmpeg"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
bench="$work/media_bench"
c++ -std=c++20 -O2 -I"$root/native/src" "$here/media/media_bench.cpp" "$build/libzelvo_engine.a" \
    -lpthread -o "$bench"

ff() { "$ffmpeg" -y -hide_banner -loglevel error -nostdin "$@"; }
echo "making fixtures in $work ..."
# A small Matroska clip for the probe and the snapshot.
ff -f lavfi -i testsrc=duration=10:size=1280x720:rate=25 -f lavfi -i sine=duration=10 \
   -c:v mpeg4 -q:v 5 -c:a aac "$work/clip.mkv"
# A 1 GiB MP4 with its movie box at the end: a noisy 2 s MJPEG clip (about
# 10 MiB) looped by stream copy.
ff -f lavfi -i "testsrc=duration=2:size=480x360:rate=25,noise=alls=60:allf=t" -c:v mjpeg -q:v 2 "$work/seed.mp4"
seed=$(stat -c %s "$work/seed.mp4")
loops=$(( (1073741824 + seed - 1) / seed - 1 ))
ff -stream_loop "$loops" -i "$work/seed.mp4" -c copy "$work/big.mp4"
echo "big.mp4: $(stat -c %s "$work/big.mp4") bytes"
cat "$work/big.mp4" > /dev/null  # both sides start from the page cache

TMPDIR="$work" "$bench" "$build" "$build/zelvo-command-host" "$work/clip.mkv" "$work/big.mp4" \
    "$work/clip.mkv" "$rounds"
