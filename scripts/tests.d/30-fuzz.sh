#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan and UBSan on) and runs each
# for a bounded time, starting from its seed corpus when it has one.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${ZELVO_FUZZ_SECONDS:-45}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZELVO_FUZZ=ON -DZELVO_SHELL=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target zelvo_fuzzers >/dev/null
for src in native/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus=native/fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  seeds=()
  [[ -d "$corpus" ]] && seeds=("$corpus")
  echo "--- $name for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -print_final_stats=0 "$work" "${seeds[@]}" 2>&1 | tail -n 3
  rm -rf "$work"
done
