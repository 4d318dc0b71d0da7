#!/usr/bin/env bash
# sign-release.sh DIST: signs DIST/SHA256SUMS as DIST/SHA256SUMS.sig with
# the OpenSSH private key that PORTCHECK_SIGNING_KEY names (ssh-keygen -Y
# sign, namespace "file"); without one, writes none and says so.
# docs/releasing.md shows how to verify it.
set -euo pipefail
dist=$1
rm -f "$dist/SHA256SUMS.sig"
if [ -z "${PORTCHECK_SIGNING_KEY:-}" ]; then
  echo "SHA256SUMS not signed: PORTCHECK_SIGNING_KEY names no OpenSSH private key"
  exit 0
fi
ssh-keygen -q -Y sign -f "$PORTCHECK_SIGNING_KEY" -n file "$dist/SHA256SUMS"
echo "SHA256SUMS signed: $dist/SHA256SUMS.sig"
