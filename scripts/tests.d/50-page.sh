#!/usr/bin/env bash
# The page in a real browser engine: Debian's chromium, headless, driven by
# playwright-core, with a scriptable stand-in for the shell's global object.
set -euo pipefail
cd "$(dirname "$0")/../.."
node --test --test-reporter=spec tests/page/
