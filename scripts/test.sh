#!/usr/bin/env bash
# Installs what the tests need, builds the project and runs the whole suite
# through CTest: the plain build with every test first, then the unit tests
# under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then a short run of each fuzz target. Run as root: the
# process tests make network namespaces of their own.
#
# With --quick: the layout check and the unit tests of the plain build only
# (no root needed once the packages are there).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [[ "${1:-}" == "--quick" ]]; then
  quick=1
fi
scripts/deps.sh --test

# Which folder may include which, and no include cycle (ARCHITECTURE.md).
python3 scripts/check_layout.py

jobs=$(nproc)
scripts/build.sh build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTZ61_WERROR=ON
if ((quick)); then
  (cd build-test && ctest --output-on-failure -j "$jobs" --timeout 900 -L unit)
  exit 0
fi
(cd build-test && ctest --output-on-failure -j "$jobs" --timeout 900)

scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTZ61_SANITIZE=address
# The process tests that drive the whole binary through start-up, ticks against
# NSD beside parallel scrapes, and the stop during a round run on the
# sanitized binaries too: a report changes the exit status they check.
sanitized_process_tests='^process\.(startup|stop|nsd)_test$'
(cd build-asan && export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 &&
  ctest --output-on-failure -j "$jobs" --timeout 900 -L unit &&
  ctest --output-on-failure -j "$jobs" --timeout 900 -R "$sanitized_process_tests")

# The unit tests under ThreadSanitizer: the collection loop, the endpoint's
# I/O threads, the probe rounds on their threads, the
# logger's concurrent writers.
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTZ61_SANITIZE=thread
(cd build-tsan && export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 &&
  ctest --output-on-failure -j "$jobs" --timeout 900 -L unit &&
  ctest --output-on-failure -j "$jobs" --timeout 900 -R "$sanitized_process_tests")

# The libFuzzer targets, 20 s each, on copies of their seed corpora.
FUZZ_JOBS=$(( jobs < 4 ? jobs : 4 )) scripts/fuzz.sh 20
