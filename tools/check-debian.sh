#!/bin/bash
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# libkeystore on fresh Debian roots, made by mmdebstrap from Debian's
# packages, as a new user's machine or a build daemon's would be. Needs root.
#
#   tools/check-debian.sh install    the README's Install steps in a fresh
#                                    Debian 12 root, then the README's C
#                                    example built there and run against
#                                    the mock
#   tools/check-debian.sh packages   for Debian 12 and for Debian unstable,
#                                    on amd64 and on i386: dpkg-buildpackage,
#                                    which runs the test suite (on Debian 12
#                                    amd64 in French, to show that no test
#                                    depends on the language), and lintian;
#                                    on amd64 the autopkgtest on a fresh root
#                                    with the packages installed, and on
#                                    unstable a rebuild with them installed;
#                                    an arm64 cross build on unstable. The
#                                    builds run at once, on CHECK_DEBIAN_JOBS
#                                    cores (all by default)
#
# Both take the working tree as it is: its tracked files, and new files that
# git does not ignore.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  install | packages) lane=$1 ;;
  *)
    echo "usage: $0 install|packages" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Readable by all, as a build tree is: lintian runs as a user, and tests may
# run programs under other users.
chmod 755 "$work"

# lintian's tags left out, on every release: the packages are not uploaded
# to Debian's archive, so no ITP bug is there for the first upload to close.
# On Debian 12 also what its lintian does not know yet: a Standards-Version
# newer than its own (unstable's), and the nogir build profile.
lintian_suppressed=initial-upload-closes-no-bugs
lintian_suppressed_bookworm=$lintian_suppressed,newer-standards-version
lintian_suppressed_bookworm+=,invalid-profile-name-in-build-profiles-field
lintian_suppressed_bookworm+=,invalid-profile-name-in-source-relation

# Copies the working tree into directory $1.
snapshot() {
  mkdir -p "$1"
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    tar -C "$top" --null --ignore-failed-read -T - -cf - | tar -C "$1" -xf -
}

# Mount namespaces keep what mmdebstrap and the lanes mount out of the
# machine's view. They need / to be a mount point, which it is not in a plain
# chroot.
if ! unshare --mount --propagation private true 2>"$work/unshare.log"; then
  echo "check-debian: tried 'unshare --mount --propagation private true', which failed:" >&2
  sed 's/^/  /' "$work/unshare.log" >&2
  echo "It needs / to be a mount point, which it is not in a chroot made from a" \
    "plain directory. Make that directory a mount point of its own before" \
    "entering it (mount --bind DIR DIR), or run this in a container or a" \
    "virtual machine." >&2
  exit 1
fi

# A fresh root of Debian release $1 in directory $2, with apt's package
# lists; further mmdebstrap options follow. Whatever mmdebstrap mounts there
# stays in a mount namespace of its own, so that no mount of the root is
# left behind for the final rm -rf, even if it is killed.
make_root() {
  local release=$1 dir=$2
  shift 2
  local options=(--quiet --variant=minbase --skip=cleanup/apt/lists)
  # The mirror's unstable is a snapshot whose InRelease has expired.
  [ "$release" = bookworm ] || options+=(--aptopt='Acquire::Check-Valid-Until "false"')
  unshare --mount --propagation private -- mmdebstrap "${options[@]}" "$@" "$release" "$dir"
}

# Runs a command with root $1 a mount point of its own, as a machine's or a
# build daemon's root is (dbus-broker's mount namespace, and the tests that
# make one, need that), and /proc and /dev mounted there; the mounts live in
# a mount namespace of the command's own, and go with it.
with_mounts() {
  # shellcheck disable=SC2016
  unshare --mount --propagation private -- sh -c 'mount --rbind "$0" "$0" &&
    mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec "$@"' "$@"
}

if [ "$lane" = install ]; then
  root=$work/root
  make_root bookworm "$root"
  # The clone goes to root's home, which no other user may enter, as on a
  # new user's machine.
  chmod 0700 "$root/root"
  # Where the README clones from: a repository of the working tree.
  snapshot "$root/root/source"
  git -C "$root/root/source" init -q
  git -C "$root/root/source" add -A
  git -C "$root/root/source" -c user.name=check -c user.email=check@localhost \
    commit -q -m "The working tree"

  cat >"$root/root/steps.sh" <<'EOF'
set -euxo pipefail
cd /root
# The README's Install steps.
apt-get update
apt-get install -y git
git clone /root/source libkeystore
cd libkeystore
installed_size() { dpkg-query -W -f '${Installed-Size}\n' | awk '{ n++; kb += $1 } END { print n, kb }'; }
before=$(installed_size)
tools/install-deps.sh
after=$(installed_size)
meson setup build
meson compile -C build
meson install -C build
ldconfig
set +x
echo "$before $after" | awk '{ printf "install-deps: %d packages, %.0f MB installed\n", $3 - $1, ($4 - $2) / 1024 }' \
  >/root/install-deps.size
set -x

# What this lane's checks use beyond the build and the bus that
# install-deps.sh installs for keystore-mock: gdbus and man.
apt-get install -y -q --no-install-recommends libglib2.0-bin man-db

# Without dpkg-dev, Meson's own default libdir here would be lib64; the
# build still picks the multiarch directory.
triplet=$(gcc -print-multiarch)
without_dpkg_dev=build
if [ -e /usr/bin/dpkg-architecture ]; then
  mv /usr/bin/dpkg-architecture /root/dpkg-architecture
  meson setup build-without-dpkg-dev >/dev/null
  mv /root/dpkg-architecture /usr/bin/dpkg-architecture
  without_dpkg_dev=build-without-dpkg-dev
fi
meson introspect --installed "$without_dpkg_dev" |
  grep -F "\"/usr/local/lib/$triplet/libkeystore.so.1.2\""

# Found with the system's own paths.
ldconfig -p | grep -F 'libkeystore.so.1 '
pkg-config --modversion keystore-1
keystore-tool --help >/dev/null
man -w keystore-tool

# The README's examples, copied as a user would, each built and run with the
# README's command lines against keystore-mock run: each block follows a line
# <!-- example: FILE -->. bindings.sh installs what Python and gjs need and
# sets the typelib's path, as the README says to.
mkdir /root/examples
awk -v dir=/root/examples '
  /^<!-- example: .* -->$/ { file = dir "/" $3; next }
  file != "" && /^```/ { if (inside) { inside = 0; file = "" } else { inside = 1 }; next }
  inside { print > file }
' README.md
cd /root/examples
. ./bindings.sh
# The mock answers with the method's name and the arguments it received:
# the handle is "ProtectKey:my secret key", and the signature the 71 bytes
# of "ECSign:", the handle, "|sha256|" and the 32-byte digest.
for language in c cpp python js vala; do
  test -s "$language.sh"
  sh -eux "$language.sh" >"$language.out"
  out=$(cat "$language.out")
  [ "$out" = "protected as ProtectKey:my secret key
signature of 71 bytes" ]
done
cp c.out /root/example.out
cd /root/libkeystore

# The manual's "Testing your program", with what it says to install.
apt-get install -y -q --no-install-recommends python3-dbusmock
sh tools/keystore-mock/readme-examples.sh docs/testing.md /root/mock-kit
EOF
  # Runs a command in the root, as a new user's shell there would.
  in_root() {
    with_mounts "$root" chroot "$root" env -i HOME=/root LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  }

  echo "--- the README's install steps and example on a fresh root"
  if ! in_root bash /root/steps.sh >"$work/steps.log" 2>&1; then
    tail -n 150 "$work/steps.log"
    exit 1
  fi
  cat "$root/root/install-deps.size"
  echo "The example printed:"
  cat "$root/root/example.out"

  # The test suite where a new user's clone is: under a home of mode 0700,
  # with an empty /etc/machine-id, as mmdebstrap and many container images
  # leave it. On both buses; then the tests that run the mock as nobody
  # under ThreadSanitizer, whose suppressions are in the tree; and lintian,
  # as nobody, called from the clone.
  cat >"$root/root/suite.sh" <<'EOF'
set -euxo pipefail
cd /root/libkeystore
: >/etc/machine-id
[ "$(stat -c %a /root)" = 700 ]
apt-get install -y -q --no-install-recommends googletest libgtest-dev libgmock-dev dpkg-dev \
  lintian
meson setup build-tests -Dtests=enabled -Ddocs=disabled >/dev/null
meson compile -C build-tests >/dev/null
mkdir /srv/dbus-broker
(cd /srv/dbus-broker && apt-get download -q -o APT::Sandbox::User=root dbus-broker)
dpkg-deb -x /srv/dbus-broker/dbus-broker_*.deb /srv/dbus-broker
for bus in dbus-daemon dbus-broker; do
  echo "=== $bus"
  KEYSTORE_TEST_BUS=$bus KEYSTORE_TEST_DBUS_BROKER_ROOT=/srv/dbus-broker G_DEBUG=fatal-warnings \
    meson test -C build-tests --no-rebuild --print-errorlogs
done
meson setup build-thread -Dbuildtype=debug -Db_sanitize=thread -Dtests=enabled \
  -Dintrospection=disabled -Ddocs=disabled >/dev/null
ninja -C build-thread tests/test-load tools/keystore-mock/keystore-mock >/dev/null
echo "=== thread sanitizer, load"
KEYSTORE_TEST_BUS=dbus-broker KEYSTORE_TEST_DBUS_BROKER_ROOT=/srv/dbus-broker \
  TSAN_OPTIONS=suppressions=$PWD/tests/tsan.supp G_DEBUG=fatal-warnings \
  meson test -C build-thread --no-rebuild --print-errorlogs --timeout-multiplier 3 load
# Nothing wrote the machine's ID.
[ ! -s /etc/machine-id ]

# The source package, where any user may read it.
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
mkdir /srv/source
git archive --prefix="libkeystore-$upstream/" HEAD | tar -C /srv/source -xf -
tar -C /srv/source --exclude="libkeystore-$upstream/debian" \
  -cJf "/srv/source/libkeystore_$upstream.orig.tar.xz" "libkeystore-$upstream"
(cd /srv/source && dpkg-source --build "libkeystore-$upstream" >/dev/null)
chmod -R a+rX /srv/source
echo "=== lintian as nobody"
# Called from the clone, which nobody may not enter: lintian goes back to
# its working directory, so it runs from one it can.
runuser -u nobody -- env -C /tmp HOME=/tmp lintian --pedantic \
  --suppress-tags "$(cat /root/lintian-suppressed)" --fail-on error,warning \
  "/srv/source/libkeystore_$version.dsc"
echo "lintian: passed"
EOF
  echo "--- the test suite from a clone under a home of mode 0700, with an empty machine ID"
  echo "$lintian_suppressed_bookworm" >"$root/root/lintian-suppressed"
  start=$SECONDS
  if ! in_root bash /root/suite.sh >"$work/suite.log" 2>&1; then
    tail -n 150 "$work/suite.log"
    exit 1
  fi
  grep -E '^=== |^(Ok|Fail|Skipped|Timeout):|^lintian: ' "$work/suite.log"
  echo "--- $((SECONDS - start)) s"

  # A real system policy, on the tree built above: Debian's own system.conf,
  # copied with a private socket, on dbus-daemon and on dbus-broker (the
  # package extracted above), with the service's user, a client and a
  # member of a group of the service's.
  cat >"$root/root/policy.sh" <<'EOF'
set -euxo pipefail
cd /root/libkeystore
# Debian's system bus configuration, and its messagebus user.
apt-get install -y -q --no-install-recommends dbus-system-bus-common
useradd --system --no-create-home --shell /usr/sbin/nologin keystore
groupadd keystore-users
useradd --no-create-home keystore-client
useradd --no-create-home --groups keystore-users keystore-member
# The mock and the clients run from the build tree, as those users.
chmod o+x /root
chmod -R a+rX /root/libkeystore
policy=/srv/keystore-policy
mkdir -p "$policy/system.d"
sed -e "s|<listen>.*</listen>|<listen>unix:path=$policy/system_bus_socket</listen>|" \
  -e '/<pidfile>/d' /usr/share/dbus-1/system.conf >"$policy/system.conf"
for bus in dbus-daemon dbus-broker; do
  echo "=== $bus"
  KEYSTORE_TEST_BUS=$bus KEYSTORE_TEST_DBUS_BROKER_ROOT=/srv/dbus-broker \
    KEYSTORE_TEST_REAL_POLICY=$policy/system.conf KEYSTORE_TEST_SERVICE_USER=keystore \
    meson test -C build-tests --no-rebuild --suite policy --print-errorlogs --verbose
done
# The machine ID is still as the root came: dbus-broker got one of its own.
[ ! -s /etc/machine-id ]
EOF
  echo "--- a real system policy on dbus-daemon and dbus-broker"
  if ! in_root bash /root/policy.sh >"$work/policy.log" 2>&1; then
    tail -n 150 "$work/policy.log"
    exit 1
  fi
  if ! grep -E '^=== |^\[ +(OK|FAILED) +\]|^(Ok|Fail|Skipped):' "$work/policy.log"; then
    tail -n 150 "$work/policy.log"
    exit 1
  fi
  echo "check-debian: the README's install steps and example, and the real policy on both buses," \
    "passed on a fresh root"
  exit 0
fi

# packages: the source package, in the quilt format: the upstream tarball
# is the tree without debian/.
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%-*}
source_dir=libkeystore-$upstream
snapshot "$work/$source_dir"
tar -C "$work" --exclude="$source_dir/debian" -cJf "$work/libkeystore_$upstream.orig.tar.xz" \
  "$source_dir"
(cd "$work" && dpkg-source --build "$source_dir") >"$work/source.log" 2>&1 ||
  { cat "$work/source.log"; exit 1; }
dsc=libkeystore_$version.dsc

# The builds below run at once, each with a share of the machine's cores
# (CHECK_DEBIAN_JOBS of them, all by default): four of them run the suite.
jobs=${CHECK_DEBIAN_JOBS:-$(nproc)}
parallel=$((jobs / 4 > 0 ? jobs / 4 : 1))

# lintian, as a user rather than root, on the source package and the binary
# packages of release $4: every tag down to the pedantic ones, failing on
# warnings and errors. Runs in root $1 ("/" for this machine), on the .dsc
# and the .changes $3 in directory $2 there.
run_lintian() {
  local root=$1 dir=$2 changes=$3 release=$4
  chmod -R a+rX "$root/$dir"
  local suppressed=$lintian_suppressed
  [ "$release" != bookworm ] || suppressed=$lintian_suppressed_bookworm
  # From /, which the user can enter wherever the caller stands.
  local command=(runuser -u nobody -- env -C / HOME=/tmp lintian --pedantic --info --display-info
    --suppress-tags "$suppressed" --fail-on "error,warning" "$dir/$dsc" "$dir/$changes")
  # shellcheck disable=SC2016
  echo "lintian $(chroot "$root" dpkg-query -W -f '${Version}' lintian), tags left out: $suppressed"
  if [ "$root" = / ]; then
    "${command[@]}"
  else
    with_mounts "$root" chroot "$root" "${command[@]}"
  fi
}

# The -dev package in directory $1 provides the GObject introspection
# mini-policy's name for a package with a GIR.
check_provides() {
  local provides
  provides=$(dpkg-deb -f "$1"/libkeystore-dev_*.deb Provides)
  echo "libkeystore-dev provides $provides"
  [ "$provides" = "gir1.2-keystore-1.0-dev (= $version)" ]
}

# No warning of debhelper or dpkg-gencontrol in build log $1: a missing
# build dependency that dh_girepository names, a substitution variable used
# but not defined. (dpkg's own may be in French.)
check_build_warnings() {
  if grep -E '^(dh_[a-z_]+|dpkg-gencontrol): (warning|avertissement) ?: ' "$1"; then
    echo "the build warned" >&2
    exit 1
  fi
}

# The packages built in directory $1, one a line.
list_packages() {
  local deb
  for deb in "$1"/*.deb; do echo "${deb##*/}"; done
}

# The autopkgtest of the packages in directory $1 on a fresh root of
# release $2.
run_autopkgtest() {
  local packages=$1 release=$2 root=$work/root-$2
  make_root "$release" "$root"
  local debs=()
  for deb in "$packages"/*.deb; do
    [[ $deb == *-dbgsym_* ]] || debs+=("$deb")
  done
  if ! with_mounts "$root" autopkgtest "$packages/$dsc" "${debs[@]}" \
    -- chroot "$root" >"$work/autopkgtest-$release.log" 2>&1; then
    cat "$work/autopkgtest-$release.log"
    exit 1
  fi
  sed -n '/@@@@ summary/,/^autopkgtest/p' "$work/autopkgtest-$release.log"
  rm -rf "$root"
}

# keystore-mock installed alone from directory $1 on a fresh root of
# release $2, without recommends: run and ctl on the bus it depends on, then
# the python-dbusmock template with python3-dbusmock, which it suggests, and
# nothing else.
check_mock_alone() {
  local packages=$1 release=$2 root=$work/mock-alone-$2
  make_root "$release" "$root"
  mkdir "$root/root/debs"
  cp "$packages"/keystore-mock_*.deb "$root/root/debs/"
  cat >"$root/root/template-smoke.py" <<'EOF'
import subprocess
import unittest

import dbus
import dbusmock

TEMPLATE = subprocess.run(["keystore-mock", "template"], capture_output=True, text=True,
                          check=True).stdout.strip()


class Smoke(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()

    def test_answers(self):
        server, mock = self.spawn_server_template(TEMPLATE, {"keystores": ["vault"]},
                                                  stdout=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        vault = self.get_dbus(True).get_object("com.zelk.Keystore1", "/com/zelk/Keystore1/vault")
        self.assertEqual(vault.ProtectKey("k", dbus_interface="com.zelk.Keystore1"),
                         "ProtectKey:k")
        mock.SetReply("ProtectKey", "('scripted',)", dbus_interface=dbusmock.MOCK_IFACE)
        self.assertEqual(vault.ProtectKey("k", dbus_interface="com.zelk.Keystore1"), "scripted")


unittest.main()
EOF
  cat >"$root/root/steps.sh" <<'EOF'
set -euxo pipefail
apt-get install -y -q --no-install-recommends /root/debs/keystore-mock_*.deb
# Nothing of the other packages came with it.
! dpkg-query -W -f '${Package}\n' | grep -E '^(libkeystore|gir1.2-keystore|keystore-tool)'
keystore-mock run --keystore vault --strict -- keystore-mock ctl keystore other
status=0
keystore-mock run -- sh -c 'exit 7' || status=$?
[ "$status" = 7 ]
apt-get install -y -q --no-install-recommends python3-dbusmock
python3 /root/template-smoke.py
EOF
  if ! with_mounts "$root" chroot "$root" env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin bash /root/steps.sh >"$work/mock-alone-$release.log" 2>&1; then
    tail -n 60 "$work/mock-alone-$release.log"
    exit 1
  fi
  echo "keystore-mock alone: run, ctl and the template work with its own dependencies"
  rm -rf "$root"
}

# The source package built in a fresh root $work/$1 of release $2, with its
# build dependencies as apt finds them there, in /build/$3 of the root;
# the root's architecture is $4 (and the one dpkg-buildpackage builds for,
# but for a cross build). Then DEB_BUILD_OPTIONS is $5, the options of
# apt-get build-dep are $6 and those of dpkg-buildpackage follow. The root
# is left for what follows; its build log is $work/$1-$3.log.
build_in_root() {
  local name=$1 release=$2 dir=$3 arch=$4 build_options=$5 build_dep=$6
  shift 6
  local root=$work/$name
  if [ ! -d "$root" ]; then
    local extra=(--variant=buildd --architectures="$arch" --include=lintian)
    # A cross build's root has the compilers for the host architecture, and
    # its packages; and the host's C++ library, as a cross build daemon's
    # has, for dpkg-shlibdeps.
    if [[ $build_dep == *-a\ * ]]; then
      local host=${build_dep#*-a }
      host=${host%% *}
      extra=(--variant=buildd --architectures="$arch,$host"
        --include="crossbuild-essential-$host,libstdc++6:$host")
    fi
    make_root "$release" "$root" "${extra[@]}"
  fi
  mkdir -p "$root/build/$dir"
  cp "$work/$dsc" "$work/libkeystore_$upstream.orig.tar.xz" \
    "$work"/libkeystore_"$version".debian.tar.* "$root/build/$dir/"
  cat >"$root/build/$dir/steps.sh" <<EOF
set -eux
cd /build/$dir
apt-get build-dep -y -q $build_dep ./$dsc
dpkg-source -x $dsc libkeystore
cd libkeystore
DEB_BUILD_OPTIONS="$build_options" dpkg-buildpackage -us -uc $*
EOF
  # An i386 root runs as on an i386 machine.
  local personality=()
  [ "$arch" != i386 ] || personality=(linux32)
  if ! with_mounts "$root" "${personality[@]}" chroot "$root" env -i HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    bash "/build/$dir/steps.sh" >"$work/$name-$dir.log" 2>&1; then
    tail -n 200 "$work/$name-$dir.log"
    grep -h -B 3 -A 25 -E ': Failure$|^FAIL' "$root/build/$dir"/libkeystore/obj-*/meson-logs/testlog.txt ||
      true
    exit 1
  fi
  grep -E '^(Ok|Fail|Skipped|Timeout): ' "$work/$name-$dir.log" || true
  check_build_warnings "$work/$name-$dir.log"
  list_packages "$root/build/$dir"
}

# Debian 12 on this machine, with the suite in French (so that no test
# depends on the language); then keystore-mock alone, lintian and the
# autopkgtest, each on a fresh root.
bookworm_amd64() {
  echo "--- dpkg-buildpackage -us -uc, the suite with LANGUAGE=fr"
  if ! (cd "$work/$source_dir" && LANG=C.UTF-8 LANGUAGE=fr DEB_BUILD_OPTIONS="parallel=$parallel" \
    dpkg-buildpackage -us -uc) >"$work/build.log" 2>&1; then
    tail -n 200 "$work/build.log"
    # meson test shows only the end of a long log: the failures in full.
    grep -h -B 3 -A 25 -E ': Failure$|^FAIL' "$work/$source_dir"/obj-*/meson-logs/testlog.txt || true
    exit 1
  fi
  grep -E '^(Ok|Fail|Skipped|Timeout): ' "$work/build.log"
  check_build_warnings "$work/build.log"
  list_packages "$work"
  check_provides "$work"
  echo "--- keystore-mock installed alone, without recommends"
  check_mock_alone "$work" bookworm
  echo "--- lintian"
  # Called from a directory that lintian's user cannot enter, as a clone in
  # a private home is.
  mkdir -m 700 "$work/private"
  (cd "$work/private" && run_lintian / "$work" "libkeystore_${version}_amd64.changes" bookworm)
  echo "--- autopkgtest on a fresh root"
  run_autopkgtest "$work" bookworm
}

# Natively on an i386 root of release $1, as Debian's build daemons build
# the architecture's packages (-B), with the suite; then lintian.
i386() {
  local release=$1
  echo "--- dpkg-buildpackage -us -uc -B on an i386 root"
  build_in_root "$release-i386" "$release" first i386 "parallel=$parallel" "--arch-only" -B
  echo "--- lintian"
  run_lintian "$work/$release-i386" /build/first "libkeystore_${version}_i386.changes" "$release"
  rm -rf "$work/$release-i386"
}

# Debian unstable on amd64: the packages built and linted, their autopkgtest
# on a fresh root; then, with them installed in the build root, a rebuild
# with the suite, whose subproject test must build the subproject all the
# same, and with the nodoc option, which must leave the manual out.
sid_amd64() {
  local root=$work/sid-amd64
  echo "--- dpkg-buildpackage -us -uc"
  build_in_root sid-amd64 sid first amd64 "parallel=$parallel" ""
  check_provides "$root/build/first"
  mkdir "$work/sid-packages"
  cp "$root"/build/first/*.deb "$root/build/first/$dsc" "$root"/build/first/*.tar.* \
    "$work/sid-packages/"
  (run_autopkgtest "$work/sid-packages" sid >"$work/autopkgtest-sid.out" 2>&1) &
  local autopkgtest=$!
  echo "--- lintian"
  run_lintian "$root" /build/first "libkeystore_${version}_amd64.changes" sid
  echo "--- the packages installed, a rebuild with DEB_BUILD_OPTIONS=nodoc"
  local debs=()
  for deb in "$root"/build/first/*.deb; do
    [[ $deb == *-dbgsym_* ]] || debs+=("/build/first/${deb##*/}")
  done
  with_mounts "$root" chroot "$root" env -i DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get install -y -q "${debs[@]}" >"$work/sid-install.log" 2>&1 ||
    { cat "$work/sid-install.log"; exit 1; }
  chroot "$root" pkg-config --modversion keystore-1
  build_in_root sid-amd64 sid rebuild amd64 "nodoc parallel=$parallel" ""
  # The nodoc option keeps libkeystore-doc, as it must the set of packages,
  # but builds no manual into it.
  local doc
  doc=$(dpkg-deb -c "$root"/build/rebuild/libkeystore-doc_*.deb)
  if grep -E 'keystore-1\.0|doc-base' <<<"$doc"; then
    echo "libkeystore-doc holds the manual despite nodoc" >&2
    exit 1
  fi
  echo "libkeystore-doc built with nodoc holds no manual"
  rm -rf "$root"
  echo "--- autopkgtest on a fresh root"
  wait "$autopkgtest" || { cat "$work/autopkgtest-sid.out"; exit 1; }
  cat "$work/autopkgtest-sid.out"
}

# arm64 by cross-building on amd64, as Debian's cross builds do: without
# the suite, which would need arm64 to run, nor introspection, whose
# scanner would.
cross_arm64() {
  local root=$work/sid-cross cross=(-a arm64 "-Pcross,nocheck,nogir")
  echo "--- dpkg-buildpackage -us -uc ${cross[*]}"
  build_in_root sid-cross sid cross amd64 "nocheck parallel=$parallel" "${cross[*]}" "${cross[@]}"
  # Built for arm64, without the GIR, the typelib, the vapis and the manual.
  local packages
  packages=$(list_packages "$root/build/cross" | grep -v -- '-dbgsym_')
  [ "$(grep -c '_arm64\.deb$' <<<"$packages")" = "$(wc -l <<<"$packages")" ]
  if grep -E '^(gir1\.2-|libkeystore-doc)' <<<"$packages"; then exit 1; fi
  local contents
  contents=$(dpkg-deb -c "$root"/build/cross/libkeystore-dev_*.deb; dpkg-deb -c \
    "$root"/build/cross/libkeystore-async-dev_*.deb)
  if grep -E '\.(gir|vapi)$' <<<"$contents"; then exit 1; fi
  [ -z "$(dpkg-deb -f "$root"/build/cross/libkeystore-dev_*.deb Provides)" ]
  mkdir "$work/cross-lib"
  dpkg-deb -x "$root"/build/cross/libkeystore1_*.deb "$work/cross-lib"
  readelf -h "$work"/cross-lib/usr/lib/aarch64-linux-gnu/libkeystore.so.1.2 | grep -E 'Machine:.*AArch64'
  echo "arm64 packages, without introspection"
  rm -rf "$root"
}

# The builds at once, each logging to a file of its own, shown when all
# have ended, in this order.
started=$(date +%s)
declare -A pids
parts=("bookworm_amd64" "i386 bookworm" "sid_amd64" "i386 sid" "cross_arm64")
for part in "${parts[@]}"; do
  # shellcheck disable=SC2086
  (set -euo pipefail; $part) >"$work/part-${part// /-}.out" 2>&1 &
  pids[$part]=$!
done
failed=()
for part in "${parts[@]}"; do
  status=0
  wait "${pids[$part]}" || status=$?
  echo "=== ${part/_/ } ($((($(date +%s) - started) / 60)) min $((($(date +%s) - started) % 60)) s)"
  sed 's/^/  /' "$work/part-${part// /-}.out"
  [ "$status" -eq 0 ] || failed+=("$part")
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "check-debian: failed: ${failed[*]}" >&2
  exit 1
fi
echo "check-debian: the packages built on amd64 and i386 with their suite, and for arm64 by" \
  "cross-building; passed lintian, and their autopkgtest on Debian 12 and unstable; and" \
  "unstable rebuilt them with libkeystore-dev installed"
