#!/usr/bin/env bash
# Runs inside xvfb-run: starts the program of an unpacked package root through
# its /usr/bin link, with the root's usr/share first in XDG_DATA_DIRS, and
# checks its window (title, class, icon), the tool runs that $ZELVO_TOOL_CALLS
# records, and a clean end when the window is asked to close.
# Arguments: the root, the desktop entry's StartupWMClass, a folder for logs.
set -euo pipefail
root=$1 wm_class=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
title="Zelvo Video Converter"
res="$root/usr/lib/zelvo-video-converter/resources/ffmpeg"

XDG_DATA_DIRS="$root/usr/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" \
  "$root/usr/bin/zelvo-video-converter" >"$out/program.log" 2>&1 &
pid=$!
fail() {
  echo "package window: $*" >&2
  kill -9 "$pid" 2>/dev/null || true
  echo "--- program output:" >&2; cat "$out/program.log" >&2
  echo "--- tool calls:" >&2; cat "$ZELVO_TOOL_CALLS" >&2 2>/dev/null || true
  exit 1
}
# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$(($1 * 5)); shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.2
  done
  return 1
}
find_window() {
  wid=$(xdotool search --name "^$title\$" 2>/dev/null) || true
  wid=${wid%%$'\n'*}
  [[ -n $wid ]]
}
called() { grep -qxF -- "$1" "$ZELVO_TOOL_CALLS" 2>/dev/null; }

wait_for 30 find_window || fail "no window titled \"$title\""
name=$(xprop -id "$wid" _NET_WM_NAME)
[[ $name == "_NET_WM_NAME(UTF8_STRING) = \"$title\"" ]] || fail "window name: $name"
class=$(xprop -id "$wid" WM_CLASS)
[[ $class == *"\"$wm_class\""* ]] || fail "StartupWMClass $wm_class is not in $class"
icons=$(xprop -id "$wid" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' || true)
[[ -n $icons ]] || fail "the window has no icon"
echo "window $wid: $class; icons: $(echo $icons)"

# The setup hook's two runs come first, from the resource folder, then the
# page's ffmpeg_info runs ffmpeg again once the page has loaded.
wait_for 30 called "$res/ffmpeg -hide_banner -encoders" || fail "the page's ffmpeg_info did not run"
first_two=$(head -2 "$ZELVO_TOOL_CALLS")
[[ $first_two == "$res/ffmpeg -version"$'\n'"$res/ffprobe -version" ]] ||
  fail "first tool runs: $first_two"

python3 "$here/close-window.py" "$wid"
for ((i = 0; i < 75; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && fail "still running 15 s after the window was asked to close"
rc=0
wait "$pid" || rc=$?
[[ $rc == 0 ]] || fail "exit code $rc after the window closed"
echo "closed cleanly (exit code 0)"
