#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (installing it and the build's
# other Debian packages when missing), writes their seed corpora and runs
# each target for FUZZ_SECONDS (default 60).
#   scripts/fuzz.sh [build-dir]
# Findings (crash-*, oom-*, timeout-* inputs) land in <build-dir>/findings
# (once mended, keep each in fuzz/regressions/<target>/, which the tests
# replay); the growing corpora in <build-dir>/corpus.
set -euo pipefail

build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
# Debian 12's clang 16 (clang 14 cannot compile libstdc++ 12's <expected>).
VOQ_EXTRA_DEBIAN_PACKAGES="clang-16 libclang-rt-16-dev libfuzzer-16-dev" ./scripts/install-deps.sh python3 python3

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVOQ_BUILD_FUZZ=ON -DVOQ_BUILD_TESTS=OFF "${launcher[@]}"
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}"

rm -rf "$build/seeds"
"$build/fuzz/voq_fuzz_seeds" "$build/seeds"
mkdir -p "$build/findings"

# A hostile size must fail as heap exhaustion (the targets cap the pool's
# blocks themselves); the sanitizer's allocator then returns null instead of
# reporting the request.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in header archive block; do
  mkdir -p "$build/corpus/$target"
  echo "== $target: ${seconds}s (log: $build/$target.log)"
  result=0
  # The regression inputs join the seeds; libFuzzer adds the inputs it finds
  # to the first folder only, the growing corpus.
  regressions=()
  [ -d "fuzz/regressions/$target" ] && regressions=("fuzz/regressions/$target")
  "$build/fuzz/voq_fuzz_$target" "$build/corpus/$target" "$build/seeds/$target" "${regressions[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    >"$build/$target.log" 2>&1 || result=$?
  grep -E "^(Done [0-9]+ runs|==[0-9]+==ERROR|SUMMARY|fuzz invariant)" "$build/$target.log" || true
  [ "$result" -eq 0 ] || status=1
done
exit $status
