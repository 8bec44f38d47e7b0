#!/usr/bin/env bash
# The engine's tests on the main build.
set -euo pipefail
cd "$(dirname "$0")/../.."
ctest --test-dir build --output-on-failure -j "$(nproc)"
