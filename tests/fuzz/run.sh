#!/usr/bin/env bash
# run.sh [SECONDS]: builds the decoder's fuzz target with clang and runs it
# for SECONDS (60 by default) from the seed corpus its build makes. Exits
# non-zero on a crash, a leak, a failed check or a build that fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KAVRO_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-60}

cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build"

# A fresh working corpus each run, beside the seeds it starts from.
rm -rf "$build/corpus" "$build/artifacts"
mkdir -p "$build/corpus" "$build/artifacts"

# One allocation above 64 MiB is refused rather than made (libFuzzer's own
# blocks come to some 20 MiB), so that a header declaring a huge dictionary
# makes liblzma's allocation fail and the decoder say so. libFuzzer's limit
# on one allocation stays above that; the warnings of refusals are dropped.
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/decoder_fuzz" \
  -max_total_time="$seconds" -timeout=20 -malloc_limit_mb=256 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus" "$build/seeds" \
  2> >(grep -v --line-buffered 'AddressSanitizer failed to allocate' >&2)
