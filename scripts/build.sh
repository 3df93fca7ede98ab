#!/usr/bin/env bash
# Configures and builds the project. Usage: build.sh <build-dir> [release|test|tsan] [target...]
#   release: optimized, no sanitizers (what the programs run as)
#   test:    AddressSanitizer + UndefinedBehaviorSanitizer, so memory faults fail the tests;
#            unoptimized with line tables only, which halves the compile time of the
#            websocketpp units and still gives the sanitizers' reports their lines; a compiler
#            warning fails it
#   tsan:    ThreadSanitizer, for the threaded suites (scripts/tsan.sh); lightly optimized,
#            as the sanitizer slows unoptimized code several times over
# Without targets everything is built: the programs, the tests and the benchmarks.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:?build dir}"
flavour="${2:-release}"
targets=("${@:3}")
jobs="${EKVAR_JOBS:-$(nproc)}"

case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DEKVAR_SANITIZE=OFF) ;;
  test)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DEKVAR_SANITIZE=ON -DEKVAR_WERROR=ON) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DEKVAR_SANITIZE=thread) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac

cmake -S "$here" -B "$build_dir" "${args[@]}"
if [ "${#targets[@]}" -eq 0 ]; then
  cmake --build "$build_dir" -j "$jobs"
else
  cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
fi
