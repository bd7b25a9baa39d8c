#!/usr/bin/env bash
# Sets everything up and runs the whole test suite.
#   scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
shift || true
scripts/setup.sh "$BUILD_DIR" "$@"
scripts/with-services.sh ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
