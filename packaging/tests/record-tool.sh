#!/bin/sh
# Stands in for ffmpeg or ffprobe: appends the path it was started by and its
# arguments to $ZELVO_TOOL_CALLS, then runs the system's tool of that name.
line=$0
for arg in "$@"; do line="$line $arg"; done
printf '%s\n' "$line" >>"$ZELVO_TOOL_CALLS"
exec "/usr/bin/${0##*/}" "$@"
