#!/usr/bin/env bash
# Run every test: the C++ tests through ctest, then the Python tests with pytest; then both again on
# the sanitizer build (build-asan).
set -euo pipefail
cd "$(dirname "$0")/.."
# pytest runs its tests in parallel worker processes, but for the robustness and interrupt tables, whose
# child processes have time limits, which run alone afterwards.
SERIAL="tests/robustness tests/interrupt"
WORKERS=$(( $(nproc) > 8 ? 8 : $(nproc) ))
ctest --test-dir build --output-on-failure -j "$(nproc)"
.venv/bin/python -m pytest tests -q -n $WORKERS -p no:cacheprovider --ignore=tests/robustness --ignore=tests/interrupt
.venv/bin/python -m pytest $SERIAL -q -p no:cacheprovider

# The interpreter is not instrumented: the AddressSanitizer runtime is preloaded, with libstdc++ so
# that C++ exceptions are intercepted. Any finding ends the process, and --capture=sys lets its report
# reach the terminal.
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" PYTHONPATH="$PWD/build-asan/python" .venv/bin/python -c \
  'import sys, vozo_ortavel as v; sys.exit(0 if "build-asan" in v.__file__ else "not the sanitizer build: " + v.__file__)'
LD_PRELOAD="$preload" PYTHONPATH="$PWD/build-asan/python" .venv/bin/python -m pytest tests -q -p no:cacheprovider \
  --capture=sys -n $WORKERS --ignore=tests/robustness --ignore=tests/interrupt
LD_PRELOAD="$preload" PYTHONPATH="$PWD/build-asan/python" .venv/bin/python -m pytest $SERIAL -q -p no:cacheprovider \
  --capture=sys
