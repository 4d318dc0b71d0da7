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
# As root, some tests run portcheck as the user nobody, who must be able to
# reach the build tree: a clone under /root, which only root may enter, fails
# them.
if [ "$(id -u)" -eq 0 ] && ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$PWD"; then
  echo "test-all.sh: some tests run portcheck as the user nobody, who cannot enter $PWD;" \
       "clone the repository where every user may read it, such as /srv/portcheck" >&2
  exit 1
fi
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
