#!/usr/bin/env bash
# build-record.sh VERSION COMMIT TRACE: prints the record of a release
# build: every input that changes its files. The source, its commit and
# date, the maintainer that the .debs name (PORTCHECK_MAINTAINER, read
# from the release build's control file), the Debian release and machine
# it was built on, and every Debian package of the build root whose files
# the build opened or ran, each with its version, as strace saw them
# (TRACE, strace -f -z -e trace=openat,execve of the build). The compiler
# and its flags are the presets' alone (release-build.sh clears the
# environment's). With those, the same commit gives the same files;
# Debian's snapshot archive keeps every version that Debian's archive has
# dropped.
set -euo pipefail
version=$1 commit=$2 trace=$3

# The absolute paths that were opened or run, less this tree and the
# kernel's and the build's own folders, and less glibc's locale files:
# the build runs in the C locale, and only zip reads them, when it tries
# en_US.UTF-8 for names that are not ASCII (the release's names all are).
paths=$(sed -n 's/^[0-9]* *\(openat(AT_FDCWD\|execve(\)[, ]*"\(\/[^"]*\)".*/\2/p' "$trace" |
        grep -v -e "^$PWD/" -e '^/proc/' -e '^/sys/' -e '^/dev/' -e '^/tmp/' -e '^/var/tmp/' |
        grep -v -x -e '/usr/share/locale/locale.alias' -e '/etc/locale.alias' -e '/usr/lib/locale/.*' | sort -u)
# Each as named and with its links resolved, files only; on a merged /usr
# /bin, /sbin and /lib* are /usr's, so both are written without /usr.
canonical() { sed 's#^/usr/\(bin\|sbin\|lib[^/]*\)/#/\1/#'; }
files=$(while IFS= read -r path; do
          [ -f "$path" ] || continue
          realpath -s -- "$path"
          realpath -- "$path"
        done <<<"$paths" | canonical | sort -u)
packages=$(cd /var/lib/dpkg/info && find . -maxdepth 1 -name '*.list' -printf '%P\n' |
           xargs awk 'FNR == 1 { package = FILENAME; sub(/\.list$/, "", package); sub(/:.*/, "", package) }
                      { print $0 "\t" package }' | canonical | LC_ALL=C sort -u -t$'\t' -k1,1 |
           LC_ALL=C join -t$'\t' - <(LC_ALL=C sort -u <<<"$files") | cut -f2 | LC_ALL=C sort -u)
[ -n "$packages" ] || { echo "build-record.sh: $trace names no file of a Debian package" >&2; exit 1; }

echo "Format: portcheck build record 1"
echo "Source: portcheck"
echo "Version: $version"
echo "Commit: $commit"
echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
maintainer=$(sed -n 's/^Maintainer: //p' build/release/deb/control)
[ -n "$maintainer" ] || { echo "build-record.sh: build/release/deb/control names no Maintainer" >&2; exit 1; }
echo "Maintainer: $maintainer"
echo "Build-Architecture: $(dpkg --print-architecture)"
echo "Build-Origin: $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "Packages-Used:"
# shellcheck disable=SC2086
dpkg-query -W -f='${Package} (= ${Version})\n' $packages | LC_ALL=C sort -u | sed 's/^/ /; $!s/$/,/'
