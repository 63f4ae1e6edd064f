#!/usr/bin/env bash
# Installs clang where it is missing, builds the fuzz targets, replays the committed corpus through
# each and fuzzes each for FUZZ_SECONDS (default 30). Exits non-zero at the first finding; the
# committed corpus stays as it is (new inputs go to a scratch copy). Extra arguments go to every
# libFuzzer run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-30}"
targets=(catalogue export images options run)

# clang where a fresh machine lacks it, then the libFuzzer runtime of that clang's version.
source "$root/scripts/apt.sh"
command -v clang++ >/dev/null 2>&1 || install_missing clang
clang_major=$(clang++ -dumpversion | cut -d. -f1)
install_missing "libclang-rt-$clang_major-dev"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CXX=clang++ cmake -S "$root" -B "$build" -DMORVEX_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

# A huge request must come back as a null pointer (std::bad_alloc, then EOutOfMemory), not as an
# allocator report; the targets also set this and cap single requests below libFuzzer's limit.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
limits=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=25)

artifacts="$build/artifacts"
mkdir -p "$artifacts"
work="$(mktemp -d "${TMPDIR:-/tmp}/morvex-fuzz-run-XXXXXX")"
trap 'rm -rf "$work"' EXIT

for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  echo "== fuzz_$t: replaying the corpus"
  (cd "$work" && "$exe" "${limits[@]}" -runs=0 "$here/corpus/$t" "$@")
  mkdir -p "$work/$t"
  cp -r "$here/corpus/$t/." "$work/$t/"
  echo "== fuzz_$t: fuzzing for ${seconds}s"
  # Crash files go to build-fuzz/artifacts; libFuzzer names them in its log.
  (cd "$work" && "$exe" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/fuzz_$t-" "$work/$t" "$@")
done
echo "== no findings"
