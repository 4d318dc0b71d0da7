#!/usr/bin/env bash
# Builds portcheck and runs every test: the native build, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build
# under Wine, and each fuzz target for a short while; then it makes the
# release in dist/ (release.sh), checks it (check-release.sh), and installs
# and runs the .deb and the Windows .zip (test-packages.sh). Needs root, or
# sudo, for the installs and the throwaway roots of the checks: a user is
# asked for it once, here at the start; the builds and everything else they
# write in the clone then run as that user, and root only installs and
# checks.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/as-owner.sh
become_root "$PWD/tools/test-all.sh" "$@"

bash tools/install-deps.sh
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for preset in native sanitize windows fuzz; do
  echo "=== $preset"
  as_owner cmake --workflow --preset "$preset"
done
echo "=== release"
bash tools/release.sh
echo "=== release checks"
bash tools/check-release.sh
echo "=== packages"
bash tools/test-packages.sh
