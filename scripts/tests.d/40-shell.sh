#!/usr/bin/env bash
# The window program under Xvfb, driven by WebKitWebDriver (its C++ pieces
# run with the engine's tests in ctest). Screenshots and the program's log
# land in build/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Preview frames and pass logs of these runs stay out of the system's folder.
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
export GSETTINGS_BACKEND=memory  # no dconf session under Xvfb
export NO_AT_BRIDGE=1            # no accessibility bus either
timeout 1500 xvfb-run -a -s "-screen 0 1280x1024x24" \
  node --test --test-concurrency=1 --test-reporter=spec native/tests/shell/
