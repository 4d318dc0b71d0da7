#!/usr/bin/env bash
# Builds portcheck and runs every test: the native build, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build
# under Wine, and each fuzz target for a short while; then it makes the
# release in dist/ (release.sh), checks it (check-release.sh), and installs
# and runs the .deb and the Windows .zip (test-packages.sh). Needs root, or
# sudo, for the installs and the throwaway roots of the checks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for preset in native sanitize windows fuzz; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
echo "=== release"
bash tools/release.sh
echo "=== release checks"
bash tools/check-release.sh
echo "=== packages"
bash tools/test-packages.sh
