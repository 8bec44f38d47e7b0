#!/usr/bin/env bash
# The engine's tests again under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
for kind in asan:address,undefined tsan:thread; do
  name=${kind%%:*}
  flags=${kind#*:}
  echo "--- engine tests under $flags"
  cmake -S . -B "build-$name" -DZELVO_SANITIZE="$flags" -DZELVO_SHELL=OFF >/dev/null
  cmake --build "build-$name" -j "$(nproc)" --target zelvo_tests zelvo-command-host >/dev/null
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "build-$name" --output-on-failure -j "$(nproc)"
done
