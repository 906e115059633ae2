#!/usr/bin/env bash
# The project's two entry points for a new machine:
#   ./run.sh demo   install what is missing, build, and play the default map
#                   with the sample controller, printing the results
#   ./run.sh test   install what is missing, build, and run every test
# BUILD_DIR (default build) and VELSORK_SANITIZE=1 (address and undefined-
# behaviour sanitizers) may be set in the environment.
set -euo pipefail
cd "$(dirname "$0")"

what=${1:-}
case "$what" in
  demo|test) ;;
  *) echo "usage: ./run.sh demo|test" >&2; exit 2 ;;
esac

bash utils/setup/setup-deps

build=${BUILD_DIR:-build}
sanitize=OFF
[ "${VELSORK_SANITIZE:-0}" = 1 ] && sanitize=ON
cmake -S . -B "$build" -G Ninja -DVELSORK_SANITIZE="$sanitize" >/dev/null
cmake --build "$build"

case "$what" in
  demo)
    exec bash utils/demo/demo "$build"
    ;;
  test)
    jobs=$(nproc)
    exec ctest --test-dir "$build" --output-on-failure -j "$jobs"
    ;;
esac
