#!/usr/bin/env bash
# Run every test: the C++ tests through ctest, then the Python tests with pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure -j "$(nproc)"
.venv/bin/python -m pytest tests -q
