#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test layer in
# scripts/tests.d in order. Stops at the first layer that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
for step in scripts/tests.d/*.sh; do
  echo "=== $(basename "$step")"
  bash "$step"
done
echo "=== all test layers passed"
