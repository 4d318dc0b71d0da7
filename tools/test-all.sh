#!/usr/bin/env bash
# usage: tools/test-all.sh (no arguments; root, or a user with sudo)
# Builds portcheck and runs every test: the native build, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build
# under Wine, and each fuzz target for a short while; clang-tidy
# (check-tidy.sh), clang-format (check-format.sh) and the coverage preset
# (coverage.sh); then it
# makes the release in dist/ (release.sh), checks it (check-release.sh), and installs
# and runs the .deb and the Windows .zip (test-packages.sh). Needs root, or
# sudo, for the installs and the throwaway roots of the checks: a user is
# asked for it once, here at the start; the builds and everything else they
# write in the clone then run as that user, and root only installs and
# checks.
# In a tree that differs from its commit, everything runs on the tree as it
# is, and the release is one for testing only (release.sh --test: its
# version ends in ".dirty"). Where / is no mount point (a plain chroot), the
# checks that mount in a namespace of their own say they are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/as-owner.sh
become_root "$PWD/tools/test-all.sh" "$@"

bash tools/install-deps.sh
source tools/lib/check.sh
root_is_mount || echo "=== / is no mount point here (a plain chroot): the checks that mount are skipped"
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for preset in native sanitize windows fuzz; do
  echo "=== $preset"
  as_owner cmake --workflow --preset "$preset"
done
echo "=== clang-tidy"
as_owner bash tools/check-tidy.sh
echo "=== clang-format"
as_owner bash tools/check-format.sh
echo "=== coverage"
as_owner bash tools/coverage.sh
echo "=== versions"
bash tools/check-version.sh
echo "=== release"
bash tools/release.sh --test
echo "=== release checks"
bash tools/check-release.sh
echo "=== packages"
bash tools/test-packages.sh
