#!/usr/bin/env bash
# Builds portcheck and runs every test: the native build, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build
# under Wine, and each fuzz target for a short while; then the .deb and the
# Windows .zip, installed and run (see test-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for preset in native sanitize windows fuzz; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
echo "=== packages"
bash tools/test-packages.sh
