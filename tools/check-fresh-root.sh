#!/usr/bin/env bash
# Checks what this repository promises to someone who starts from nothing:
#   reproducible  build the release in two fresh clones, in different
#                 folders (the second's path holds a blank, &, ' and $) and
#                 environments, and compare their SHA256SUMS; on a
#                 difference, diffoscope shows where. Then build it again
#                 from the source tarball, unpacked at another such path,
#                 with no git: the same files but the tarball itself
#   fresh-root    make a fresh Debian root holding only git (mmdebstrap),
#                 clone the repository into it, and run there, chrooted in a
#                 private mount namespace with /proc, /dev and /sys, the
#                 README's "Run it" command (a free port on its input) and
#                 its "Test it" command, and say what they cost: packages,
#                 download and disk, each within a tenth of the figures of
#                 docs/testing.md; keeps the release that "Test it" made in
#                 the logs, for tools/check-downloads.sh
#   from-source   each recipe of the README's "Install it from source", as
#                 written, in a fresh root of its own that holds only what
#                 the README says the recipe starts from: the .deb recipe
#                 git and sudo, the "any Linux" one those and cmake, ninja
#                 and g++; then runs what each installed
# usage: check-fresh-root.sh [--release bookworm|trixie] [--user root|NAME]
#                            [--plain] [reproducible|fresh-root|from-source]...
#                            (default: all three)
# --release: the Debian release of the fresh root (default: bookworm).
# --plain: "Test it" runs in a plain chroot, where / is no mount point (as
#   pbuilder's is), not in a root bound onto itself.
# --user: who runs the commands there: root (the default), or NAME, a plain
#   user made there, with sudo that asks for a password; an askpass helper
#   answers and counts each time sudo asks. The clone is in the user's
#   home, as a newcomer's would be: /root/portcheck for root (/root is
#   700), /home/NAME/portcheck for NAME, where no file may end up root's,
#   nor after `sudo bash tools/release.sh`.
# Takes the committed HEAD. Needs root and the network to Debian's mirror;
# leaves nothing behind but its logs in $CHECK_FRESH_ROOT_LOGS (default: a
# new folder under /var/tmp, printed at the start). CTEST_PARALLEL_LEVEL
# and CMAKE_BUILD_PARALLEL_LEVEL, where set, reach the commands in the
# root. The "Test it" run takes long: it downloads and installs every tool
# the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/as-owner.sh
become_root "$PWD/tools/check-fresh-root.sh" "$@"
source tools/lib/check.sh

release=bookworm user=root steps=() plain=no
while [ $# -gt 0 ]; do
  case $1 in
    --release) release=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --plain) plain=yes; shift ;;
    *) steps+=("$1"); shift ;;
  esac
done
case $release in
  bookworm) release_name="Debian 12" ;;
  trixie) release_name="Debian 13" ;;
  *) echo "check-fresh-root.sh: no release named $release (bookworm, trixie)" >&2; exit 2 ;;
esac
[[ $user =~ ^[a-z][a-z0-9-]*$ ]] || { echo "check-fresh-root.sh: not a user name: $user" >&2; exit 2; }
[ ${#steps[@]} -gt 0 ] || steps=(reproducible fresh-root from-source)
logs=${CHECK_FRESH_ROOT_LOGS:-$(mktemp -d /var/tmp/portcheck-fresh-root.XXXXXX)}
mkdir -p "$logs"
work=$(mktemp -d /var/tmp/portcheck-fresh-root-work.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "logs in $logs"
bash tools/install-deps.sh fresh-root
# The clones are made from a bundle of HEAD that the repository's owner
# writes: git refuses root another user's repository.
as_owner git bundle create - HEAD >"$work/head.bundle" 2>/dev/null
head_commit=$(as_owner git rev-parse --short HEAD)
clone_head() { git -c advice.detachedHead=false clone -q "$work/head.bundle" "$1"; }

# section TEXT: a line that says which step runs, and since when.
section() { echo "=== $(date -u +%H:%M:%S) $1"; }
reproducible() {
  local a=$work/first/portcheck b="$work/second/a b&c'd\$e/portcheck" start status name
  section "reproducible: two fresh clones of $head_commit"
  clone_head "$a"
  clone_head "$b"
  start=$SECONDS
  (cd "$a" && bash tools/release.sh) >"$logs/release-first.log" 2>&1
  echo "first build: $((SECONDS - start)) s"
  start=$SECONDS
  # Another umask, time zone and locale: none of them may show.
  status=0
  (cd "$b" && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=de_DE.UTF-8 bash tools/release.sh) \
    >"$logs/release-second.log" 2>&1 || status=$?
  echo "second build: $((SECONDS - start)) s"
  check "the release is made in a clone whose path holds a blank, &, ' and \$ (exit status)" 0 "$status"
  [ "$status" -eq 0 ] || tail -20 "$logs/release-second.log"
  cp "$a/dist/SHA256SUMS" "$logs/SHA256SUMS.first"
  cp "$b/dist/SHA256SUMS" "$logs/SHA256SUMS.second" 2>/dev/null || true
  cat "$a/dist/SHA256SUMS"
  (cd "$a/dist" && ls -l --time-style=+ | awk 'NR > 1 { print $5, $NF }')
  check "the two builds' SHA256SUMS are the same" "$(cat "$a/dist/SHA256SUMS")" \
    "$(cat "$b/dist/SHA256SUMS" 2>/dev/null)"
  diff_files "$a/dist" "$b/dist" "$a/dist/SHA256SUMS"

  # The source tarball, unpacked elsewhere and built where git is not:
  # release.sh takes the date and the commit from the tarball.
  local version tarball c="$work/third/x y&z'w\$v"
  version=$(cd "$a" && bash cmake/version.sh --release)
  tarball=portcheck-$version.tar.gz
  section "reproducible: the release again, from $tarball, without git"
  check "dist/ holds the source tarball $tarball, listed in SHA256SUMS" "yes" \
    "$([ -f "$a/dist/$tarball" ] && grep -q "  $tarball\$" "$a/dist/SHA256SUMS" && echo yes || echo no)"
  [ -f "$a/dist/$tarball" ] || return 0
  mkdir -p "$c" "$work/no-git"
  tar -C "$c" -xzf "$a/dist/$tarball"
  printf '#!/bin/sh\necho "git: not here" >&2\nexit 127\n' >"$work/no-git/git"
  chmod +x "$work/no-git/git"
  check "the tarball is one folder, portcheck-$version, and no .git" "portcheck-$version no-git" \
    "$(ls "$c") $([ -e "$c/portcheck-$version/.git" ] && echo git || echo no-git)"
  start=$SECONDS
  status=0
  (cd "$c/portcheck-$version" && env -u SOURCE_DATE_EPOCH PATH="$work/no-git:$PATH" bash tools/release.sh) \
    >"$logs/release-tarball.log" 2>&1 || status=$?
  echo "build from the tarball: $((SECONDS - start)) s"
  check "release.sh runs from the unpacked tarball, without git (exit status)" 0 "$status"
  [ "$status" -eq 0 ] || tail -20 "$logs/release-tarball.log"
  cp "$c/portcheck-$version/dist/SHA256SUMS" "$logs/SHA256SUMS.tarball" 2>/dev/null || true
  check "its SHA256SUMS is the clone's, less the source tarball" \
    "$(grep -v "  $tarball\$" "$a/dist/SHA256SUMS")" "$(cat "$c/portcheck-$version/dist/SHA256SUMS" 2>/dev/null)"
  diff_files "$a/dist" "$c/portcheck-$version/dist" "$c/portcheck-$version/dist/SHA256SUMS"
}

# diff_files A B SUMS: for each file SUMS names that differs between the
# folders A and B, what diffoscope says.
diff_files() {
  local name
  [ -f "$3" ] || return 0
  for name in $(awk '{ print $2 }' "$3"); do
    if [ ! -f "$1/$name" ] || [ ! -f "$2/$name" ]; then
      echo "--- $name is missing from one of them"
    elif ! cmp -s "$1/$name" "$2/$name"; then
      echo "--- $name differs; diffoscope says (all of it in $logs/diffoscope-$name.txt):"
      diffoscope --text "$logs/diffoscope-$name.txt" "$1/$name" "$2/$name" >/dev/null 2>&1 || true
      head -60 "$logs/diffoscope-$name.txt"
    fi
  done
}

# make_root NAME INCLUDE: a fresh root $work/NAME (mmdebstrap, holding
# INCLUDE and what they need), with the user (a plain one, with sudo that
# asks for a password, unless root) and a clone of HEAD in their home; sets
# root, clone, home, as_user and environment for in_root, and base_packages
# and base_mb, what the root held before anything ran.
root= clone= home= as_user=() environment=() base_packages= base_mb=
make_root() {
  local include=$2 start
  root=$work/$1 clone=/root/portcheck home=/root as_user=()
  [ "$user" = root ] || include=$include,passwd
  section "$1: mmdebstrap --variant=apt --include=$include $release"
  start=$SECONDS
  mmdebstrap --variant=apt --include="$include" "$release" "$root" >"$logs/mmdebstrap-$1.log" 2>&1
  base_packages=$(chroot "$root" dpkg-query -W | wc -l)
  base_mb=$(du -sxm "$root" | cut -f1)
  echo "root made in $((SECONDS - start)) s: $base_mb MB, $base_packages packages"
  if [ "$user" != root ]; then
    # A plain user in the sudo group, whose sudo asks for a password; with
    # no terminal (and a DISPLAY) it asks SUDO_ASKPASS, which notes each time.
    home=/home/$user clone=$home/portcheck
    chroot "$root" useradd -m -s /bin/bash -G sudo "$user"
    echo "$user:fresh-root-password" | chroot "$root" chpasswd
    printf '#!/bin/sh\ndate -u +%%s >>/var/tmp/askpass.log\necho fresh-root-password\n' \
      >"$root/usr/local/bin/askpass"
    chmod 755 "$root/usr/local/bin/askpass"
    as_user=(setpriv --reuid="$user" --regid="$user" --init-groups)
  fi
  # sudo looks up the host's own name.
  echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"
  clone_head "$root$clone"
  [ "$user" = root ] || chroot "$root" chown -R "$user:$user" "$clone"
  environment=(HOME="$home" USER="$user" LOGNAME="$user" TERM=dumb
               PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  [ "$user" = root ] || environment+=(SUDO_ASKPASS=/usr/local/bin/askpass DISPLAY=:0)
  local name
  for name in CTEST_PARALLEL_LEVEL CMAKE_BUILD_PARALLEL_LEVEL; do
    [ -z "${!name:-}" ] || environment+=("$name=${!name}")
  done
}
# remove_root: the root made last goes, to keep the disk for the next.
remove_root() { rm -rf --one-file-system "$root"; }
# in_root COMMAND: runs COMMAND with bash -c in the clone, as the user,
# chrooted into the fresh root with a clean environment, in a mount
# namespace of its own. The root is bound onto itself first, so that
# there, as on a machine, / is a mount point (which unshare needs to make
# a namespace's mounts private); not with --plain.
in_root() {
  unshare -m sh -c '
    root=$1 plain=$2; shift 2
    { [ "$plain" = yes ] || mount --bind "$root" "$root"; } &&
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t sysfs sysfs "$root/sys" &&
    exec chroot "$root" "$@"
  ' sh "$root" "$plain" "${as_user[@]}" /usr/bin/env -i "${environment[@]}" /bin/bash -c "cd '$clone' && $1"
}
# forget: sudo forgets that the user gave the password; asked: how often
# sudo asked for it since.
forget() { [ "$user" = root ] || in_root "sudo -K" </dev/null; rm -f "$root/var/tmp/askpass.log"; }
asked() {
  local count=0
  [ ! -f "$root/var/tmp/askpass.log" ] || count=$(wc -l <"$root/var/tmp/askpass.log")
  rm -f "$root/var/tmp/askpass.log"
  echo "$count"
}
# not_theirs: the files of the clone that are not the user's.
not_theirs() { (cd "$root$clone" && find . ! -uid "$(chroot "$root" id -u "$user")" | head -5); }

fresh_root() {
  local port start run_output run_status test_status
  # sudo, which the recipes name, also for root.
  make_root root git,ca-certificates,sudo

  local run_command test_command
  run_command=$(readme_block "Run it" 1 "$root$clone/README.md")
  test_command=$(readme_block "Test it" 1 "$root$clone/README.md")
  echo "Run it: $run_command"
  echo "Test it: $test_command"

  section "fresh-root: Run it, as $user on $release"
  port=$(bash tools/lib/free-port.sh)
  start=$SECONDS
  set +e
  run_output=$(echo "$port" | in_root "$run_command" 2>"$logs/run-it.stderr")
  run_status=$?
  set -e
  printf '%s\n' "$run_output" >"$logs/run-it.log"
  echo "Run it: exit $run_status after $((SECONDS - start)) s; its last lines:"
  tail -4 "$logs/run-it.log"
  check "Run it ends in the tool's answer for a free port" \
    "input port: bind 0, port:$port
no error
Press any key to continue . . . " "$(tail -3 <<<"$run_output")"
  check "Run it exits 0" 0 "$run_status"
  check "Run it installed cmake, ninja and g++" "cmake g++ ninja-build" \
    "$(chroot "$root" dpkg-query -W -f='${Package}\n' cmake ninja-build g++ 2>/dev/null | sort | tr '\n' ' ' | sed 's/ $//')"
  [ "$user" = root ] || echo "Run it: sudo asked for the password $(asked) times"

  section "fresh-root: Test it, as $user on $release (log: $logs/test-it.log)"
  forget
  start=$SECONDS
  set +e
  in_root "$test_command" </dev/null >"$logs/test-it.log" 2>&1
  test_status=$?
  set -e
  local duration=$((SECONDS - start))
  echo "Test it: exit $test_status after $duration s"
  grep -E '^=== |tests passed|tests failed|^FAILED|^ok: .*(free port|nothing is left)' "$logs/test-it.log" || true
  echo "checks: $(grep -c '^ok: ' "$logs/test-it.log") ok, $(grep -c '^FAILED: ' "$logs/test-it.log") failed"
  check "Test it exits 0" 0 "$test_status"
  # Its everyday loop, the second command of "Test it": no root needed.
  local loop_command loop_status=0
  loop_command=$(readme_block "Test it" 2 "$root$clone/README.md")
  section "fresh-root: the everyday loop, $loop_command, as $user"
  start=$SECONDS
  in_root "$loop_command" </dev/null >"$logs/everyday-loop.log" 2>&1 || loop_status=$?
  echo "the everyday loop: exit $loop_status after $((SECONDS - start)) s"
  check "the everyday loop exits 0" 0 "$loop_status"

  # What Run it and Test it cost together, from a root holding only git.
  local packages download disk build cache
  packages=$(($(chroot "$root" dpkg-query -W | wc -l) - base_packages))
  download=$(sed -n 's/^Need to get \([0-9.,]*\) \([kMG]*B\).*/\1 \2/p' "$logs/run-it.log" "$logs/test-it.log" |
             awk '{ gsub(",", "", $1); s += $1 * ($2 == "kB" ? 0.001 : $2 == "MB" ? 1 : $2 == "GB" ? 1000 : 1e-6) }
                  END { printf "%d", s + 0.5 }')
  disk=$(($(du -sxm "$root" | cut -f1) - base_mb))
  build=$(du -sxm "$root$clone" | cut -f1)
  cache=$(du -sxm "$root/var/cache/apt/archives" | cut -f1)
  echo "costs: $packages packages, $download MB downloaded, $disk MiB more on disk" \
       "($build MB of them the clone, $cache MB apt's cache), Test it $duration s"
  # The figures of docs/testing.md for this release: "on Debian 12, N
  # packages, a M MB download and D GiB more on disk".
  local stated
  stated=$(tr '\n' ' ' <"$root$clone/docs/testing.md" | tr -s ' ' |
           sed -n "s/.*on $release_name, \([0-9,]*\) packages, a \([0-9,]*\) MB download and \([0-9.]*\) GiB more on disk.*/\1 \2 \3/p" |
           tr -d ,)
  check "docs/testing.md states the packages, download and disk of $release_name within a tenth" "yes" \
    "$(awk -v s="$stated" -v p="$packages" -v d="$download" -v m="$disk" 'BEGIN {
         split(s, f, " "); g = m / 1024
         ok = f[1] > 0 && f[2] > 0 && f[3] > 0 && (f[1] - p) ^ 2 <= (p / 10) ^ 2 && (f[2] - d) ^ 2 <= (d / 10) ^ 2 &&
              (f[3] - g) ^ 2 <= (g / 10) ^ 2
         print ok ? "yes" : "no: it says " (s == "" ? "nothing" : s) }')"
  # Its release, for the downloads step on another root.
  rm -rf "$logs/dist"
  [ ! -d "$root$clone/dist" ] || cp -r "$root$clone/dist" "$logs/dist"

  if [ "$user" != root ]; then
    check "sudo asked for the password once, for the whole of Test it" 1 "$(asked)"
    check "no file in $user's clone is another user's after Test it" "" "$(not_theirs)"
    section "fresh-root: sudo bash tools/release.sh, as $user"
    forget
    set +e
    in_root "sudo bash tools/release.sh" </dev/null >"$logs/sudo-release.log" 2>&1
    run_status=$?
    set -e
    check "sudo bash tools/release.sh exits 0" 0 "$run_status"
    check "it asked for the password once" 1 "$(asked)"
    check "no file in $user's clone is another user's after it" "" "$(not_theirs)"
  fi

  # Test it made the release there: the same as this machine's of the same
  # commit, unless the Debian 12 packages they were built with differ (a
  # static binary holds the C and C++ libraries), which this shows.
  [ -f "$root$clone/dist/SHA256SUMS" ] || return 0
  # Both are built on Debian 12, wherever release.sh ran.
  if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" != bookworm ]; then
    echo "its release is not compared with this machine's: this is not Debian 12"
    return 0
  fi
  section "fresh-root: its release against this machine's of the same commit"
  local here=$work/here/portcheck name
  clone_head "$here"
  (cd "$here" && bash tools/release.sh) >"$logs/release-here.log" 2>&1
  cp "$root$clone/dist/SHA256SUMS" "$logs/SHA256SUMS.fresh-root"
  cp "$here/dist/SHA256SUMS" "$logs/SHA256SUMS.here"
  for name in $(awk '{ print $2 }' "$here/dist/SHA256SUMS"); do
    if cmp -s "$here/dist/$name" "$root$clone/dist/$name"; then
      echo "same: $name"
    else
      echo "differs: $name; diffoscope says (all of it in $logs/diffoscope-fresh-root-$name.txt):"
      diffoscope --text "$logs/diffoscope-fresh-root-$name.txt" \
        "$here/dist/$name" "$root$clone/dist/$name" >/dev/null 2>&1 || true
      head -30 "$logs/diffoscope-fresh-root-$name.txt"
    fi
  done
  echo "packages of the two build records that differ (< here, > there):"
  { diff <(sed -n 's/^ //p' "$here"/dist/*-build-record.txt) <(sed -n 's/^ //p' "$root$clone"/dist/*-build-record.txt) ||
      true; } | sed -n 's/^[<>]/  &/p' | grep . || echo "  none"
}

# recipe N WHAT NAME INCLUDE: the Nth recipe of "Install it from source",
# as written, as the user in a fresh root from-source-NAME that holds
# INCLUDE (its log: install-NAME.log); checks that it exits 0 and leaves
# the user's clone theirs, and leaves the root for the checks of what it
# installed.
recipe() {
  local commands status=0
  make_root "from-source-$3" "$4"
  section "from-source: $2, as $user on $release, from ${4//,/, }"
  commands=$(readme_block "Install it from source" "$1" "$root$clone/README.md")
  echo "$2: $commands"
  in_root "$commands" </dev/null >"$logs/install-$3.log" 2>&1 || status=$?
  check "$2 exits 0 on $release_name from ${4//,/, }" 0 "$status"
  [ "$status" -eq 0 ] || tail -5 "$logs/install-$3.log"
  [ "$user" = root ] || check "no file in $user's clone is another user's after it" "" "$(not_theirs)"
}
# from_source: each recipe of "Install it from source" in a root of its
# own that holds what the README says it starts from, and what it installed.
from_source() {
  local port
  recipe 1 "the .deb recipe" deb git,ca-certificates,sudo
  port=$(bash tools/lib/free-port.sh)
  check "it installed the release's .deb, which answers a free port" \
    "$(sed -n 's/^Version: //p' "$root$clone"/dist/*-build-record.txt 2>/dev/null)
$(free_port_answer "$port")" \
    "$(chroot "$root" dpkg-query -W -f='${Version}' portcheck 2>/dev/null)
$(echo "$port" | in_root "portcheck" 2>&1)"
  remove_root

  recipe 2 "the any-Linux recipe" cmake git,ca-certificates,sudo,cmake,ninja-build,g++
  port=$(bash tools/lib/free-port.sh)
  check "it installed /usr/local/bin/portcheck, which answers, and its man page" \
    "$(free_port_answer "$port") man" \
    "$(echo "$port" | in_root /usr/local/bin/portcheck 2>&1)\
 $([ -f "$root/usr/local/share/man/man1/portcheck.1.gz" ] && echo man || echo no-man)"
  remove_root
}

for step in "${steps[@]}"; do
  case $step in
    reproducible) reproducible ;;
    fresh-root) fresh_root ;;
    from-source) from_source ;;
    *) echo "check-fresh-root.sh: no step named $step" >&2; exit 2 ;;
  esac
done
echo "$((${#steps[@]})) steps: $failures failed checks"
exit $((failures > 0))
