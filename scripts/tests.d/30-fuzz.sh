#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan and UBSan on) and runs each
# for a bounded time, starting from its seed corpus when it has one.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Seconds per target (ZELVO_FUZZ_SECONDS overrides them all).
declare -A budget=([fuzz_convert_request]=45 [fuzz_command_line]=45 [fuzz_moov]=60 [fuzz_ffprobe_json]=120)
# Longest input per target: room for nesting thousands of levels deep in the
# JSON readers, and for several boxes with payloads in the MP4 reader.
declare -A max_len=([fuzz_convert_request]=65536 [fuzz_command_line]=262144 [fuzz_moov]=16384
  [fuzz_ffprobe_json]=65536)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZELVO_FUZZ=ON -DZELVO_SHELL=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target zelvo_fuzzers >/dev/null
for src in native/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus=native/fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  seconds=${ZELVO_FUZZ_SECONDS:-${budget[$name]:-45}}
  seeds=()
  [[ -d "$corpus" ]] && seeds=("$corpus")
  extra=()
  [[ -f "native/fuzz/$name.dict" ]] && extra=("-dict=native/fuzz/$name.dict")
  echo "--- $name for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -max_len="${max_len[$name]:-65536}" -print_final_stats=0 "${extra[@]}" "$work" "${seeds[@]}" 2>&1 | tail -n 3
  rm -rf "$work"
done
