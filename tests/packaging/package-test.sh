#!/usr/bin/env bash
# Builds the amd64 package from a host build and checks what it holds: the controller and the technician's
# commands, the service, the log rotation, the power-off path unit, every board script of packaging/board/ and their
# settings file, with their owners and modes, the man page and documents, its control data, and that
# lintian finds nothing but the explained overrides. The version is the build's (its generated
# platform/version.h). It never installs the package.
#   tests/packaging/package-test.sh BUILD_DIR
set -u
build=$(cd "${1:?usage: package-test.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/packaging/checks.sh disable=SC1091
. "$(dirname "$0")/checks.sh"

version=$(sed -n 's/^#define HX4471_VERSION "\(.*\)"$/\1/p' "$build/generated/platform/version.h")
[ -n "$version" ] || { echo "no version in $build/generated/platform/version.h" >&2; exit 1; }
deb=$("$src/scripts/package" --arch amd64 --build "$build" --out "$work/out")
check "scripts/package builds the amd64 package" || { echo "0 passed, 1 failed"; exit 1; }
[ "$(basename "$deb")" = "hx4471-controller_${version}_amd64.deb" ]
check "the package is named hx4471-controller_${version}_amd64.deb"

dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
has() { grep -qxF -e "$1" "$work/contents" || { echo "  missing: $1" >&2; false; }; }
has "-rwxr-xr-x root/root ./usr/bin/hx4471"
check "the controller is /usr/bin/hx4471"
has "-rw-r--r-- root/root ./usr/lib/hx4471/libhx4471videoio.so"
check "the capture module is in /usr/lib/hx4471/, where the controller opens it"
has "-rw-r--r-- root/root ./lib/systemd/system/hx4471.service"
check "the systemd service is there"
has "-rw-r--r-- root/root ./etc/logrotate.d/hx4471"
check "the log rotation is there"
has "-rw-r--r-- root/root ./lib/systemd/system/hx4471-poweroff.path" &&
  has "-rw-r--r-- root/root ./lib/systemd/system/hx4471-poweroff.service" &&
  ! grep -q 'sudoers' "$work/contents"
check "the power-off goes through its path unit, with no sudo rule"
has "-rw-r--r-- root/root ./etc/default/hx4471"
check "the board scripts' settings are in /etc/default/hx4471"
has "-rw-r--r-- root/root ./usr/share/man/man8/hx4471.8.gz" && has "-rw-r--r-- root/root ./usr/share/doc/hx4471-controller/copyright" &&
  has "-rw-r--r-- root/root ./usr/share/doc/hx4471-controller/changelog.gz"
check "the man page, the copyright and the changelog are there"
for command in hx4471-status hx4471-check hx4471-collect; do
  [ -e "$build/bin/$command" ] || continue
  has "-rwxr-xr-x root/root ./usr/bin/$command" && grep -q "^[-l].* ./usr/share/man/man8/$command.8.gz" "$work/contents"
  check "$command of the build is in /usr/bin with its man page"
done
has "-rw-r--r-- root/root ./usr/share/hx4471/support-files"
check "hx4471-collect's list of what it takes is in /usr/share/hx4471"
scripts=0
for path in "$src"/packaging/board/*.sh; do
  script=$(basename "$path")
  has "-rwxr-xr-x root/root ./home/pi/HX4471/bin/$script"
  check "$script is in /home/pi/HX4471/bin/"
  scripts=$((scripts + 1))
done
[ "$(grep -c '/home/pi/HX4471/bin/.' "$work/contents")" -eq "$scripts" ]
check "nothing but the $scripts board scripts is in /home/pi/HX4471/bin/"

dpkg-deb -x "$deb" "$work/root"
zcat "$work/root/usr/share/man/man8/hx4471.8.gz" | grep -qF "\"hx4471 $version\"" &&
  man --warnings -l "$work/root/usr/share/man/man8/hx4471.8.gz" 2>&1 >/dev/null | { ! grep .; }
check "the man page carries the version and formats without warnings"
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$work/expected" "$build/bin/hx4471" && cmp -s "$work/root/usr/bin/hx4471" "$work/expected"
check "the controller is the production main of the build, stripped"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = hx4471-controller ] && [ "$(field Version)" = "$version" ] && [ "$(field Architecture)" = amd64 ]
check "control names the package, version $version, amd64"
depends=$(field Depends)
# The libraries come from dpkg-shlibdeps (which the controller links depends on the code); the tools of the
# board scripts and the service are fixed.
lacking=
for package in libc6 libqt5core5a gpiod i2c-tools gstreamer1.0-tools gstreamer1.0-plugins-good \
  gstreamer1.0-plugins-bad init-system-helpers logrotate psmisc net-tools adduser systemd; do
  grep -q "\(^\|, \)$package\( \|,\|$\)" <<<"$depends" || lacking="$lacking $package"
done
[ -z "$lacking" ] || echo "  Depends lacks$lacking: $depends" >&2
[ -z "$lacking" ]
check "Depends has the controller's libraries and the board scripts' tools"
grep -q '\(^\|, \)gpiod (<< 2)' <<<"$depends"
check "Depends keeps gpiod below 2, whose command line the GPIO scripts use"
dpkg-deb -I "$deb" | grep -q 'conffiles' && dpkg-deb -I "$deb" | grep -q 'postinst'
check "the maintainer scripts and conffiles are listed"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "$(printf '/etc/default/hx4471\n/etc/logrotate.d/hx4471')" ]
check "the settings and the log rotation are conffiles"
grep -q '^rule=/etc/sudoers.d/hx4471$' "$work/control/preinst" && grep -q 'lt 1.2.13~' "$work/control/preinst"
check "an upgrade takes the sudo rule of earlier versions away"
(cd "$work/root" && md5sum --quiet -c "$work/control/md5sums")
check "md5sums lists every file"
grep -q 'deb-systemd-helper enable' "$work/control/postinst" && grep -q 'deb-systemd-invoke' "$work/control/postinst" &&
  ! grep -q '^[^#]*systemctl \(enable\|restart\|start\|disable\)' "$work/control/postinst" "$work/control/prerm" "$work/control/postrm"
check "the maintainer scripts enable and start through deb-systemd-helper and deb-systemd-invoke"

service=$work/root/lib/systemd/system/hx4471.service
grep -qx 'ExecStart=/usr/bin/hx4471' "$service" && grep -qx 'User=pi' "$service" &&
  grep -qx 'SupplementaryGroups=dialout gpio i2c video' "$service" && grep -qx 'Restart=always' "$service" &&
  grep -q '^StartLimitBurst=' "$service" && grep -qx 'After=dev-serial0.device' "$service" &&
  grep -qx 'ConditionPathExists=/dev/serial0' "$service" && ! grep -q network-online "$service"
check "the service runs /usr/bin/hx4471 as pi where /dev/serial0 exists, after it, restarted with a limit"
grep -qx 'NoNewPrivileges=yes' "$service" && grep -qx 'ProtectSystem=strict' "$service" &&
  grep -qx 'DevicePolicy=closed' "$service" && grep -qx 'ReadWritePaths=/home/pi/HX4471/bin -/var/www/html' "$service"
check "the service is confined: no new privileges, a read-only system but its folders, only its devices"
poweroff=$work/root/lib/systemd/system/hx4471-poweroff
grep -qx 'PathExists=/run/hx4471/poweroff' "$poweroff.path" &&
  grep -qx 'ExecStart=/usr/bin/systemctl --no-block poweroff' "$poweroff.service" && ! grep -q '^User=' "$poweroff.service"
check "the power-off request in the service's runtime folder is carried out as root by systemd"
grep -v '^#' "$work/root/etc/logrotate.d/hx4471" >"$work/rotation"
rotation=$work/rotation
grep -q '^/home/pi/HX4471/bin/commands_log.log {' "$rotation" && grep -q '^/home/pi/HX4471/bin/status_log.csv {' "$rotation" &&
  ! grep -q copytruncate "$rotation" && [ "$(grep -c nocreate "$rotation")" -eq 2 ]
check "the log rotation moves both logs away and lets the controller start new ones"

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1
  status=$?
  grep -v 'running with root privileges' "$work/lintian" >&2
  [ "$status" -eq 0 ] && ! grep -q '^[EW]:' "$work/lintian"
  check "lintian finds no error or warning beyond the explained overrides"
fi

finish
