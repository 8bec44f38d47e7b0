#!/usr/bin/env bash
# The page in the real window: the automation build under Xvfb, driven by
# WebKitWebDriver, with the real engine and the bundled ffmpeg. Screenshots of
# each state are written to build/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Preview frames and pass logs of these runs stay out of the system's folder.
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
export ZELVO_BUILD_DIR="${ZELVO_BUILD_DIR:-build}"
export GSETTINGS_BACKEND="${GSETTINGS_BACKEND:-memory}"
timeout 1500 xvfb-run -a -s "-screen 0 1280x1024x24" node --test --test-reporter=spec tests/window/
