#!/usr/bin/env bash
# Builds the amd64 package from a host build and checks what it holds: the controller, the service, the log
# rotation, the sudo rule and every board script of packaging/board/, with their owners and modes, and its
# control data. The version is the build's (its generated platform/version.h).
# It never installs the package.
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
deb=$("$src/scripts/package" --arch amd64 --build-dir "$build" --out "$work/out")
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
has "-r--r----- root/root ./etc/sudoers.d/hx4471"
check "the sudo rule is there, read-only for root"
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
strip --strip-unneeded -o "$work/expected" "$build/bin/hx4471" && cmp -s "$work/root/usr/bin/hx4471" "$work/expected"
check "the controller is the production main of the build, stripped"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = hx4471-controller ] && [ "$(field Version)" = "$version" ] && [ "$(field Architecture)" = amd64 ]
check "control names the package, version $version, amd64"
depends=$(field Depends)
# The libraries come from dpkg-shlibdeps (which the controller links depends on the code); the tools of the
# board scripts and the service are fixed.
lacking=
for package in libc6 libqt5core5a gpiod i2c-tools gstreamer1.0-tools gstreamer1.0-plugins-good sudo logrotate \
  psmisc net-tools adduser systemd; do
  grep -q "\(^\|, \)$package\( \|,\|$\)" <<<"$depends" || lacking="$lacking $package"
done
[ -z "$lacking" ] || echo "  Depends lacks$lacking: $depends" >&2
[ -z "$lacking" ]
check "Depends has the controller's libraries and the board scripts' tools"
dpkg-deb -I "$deb" | grep -q 'conffiles' && dpkg-deb -I "$deb" | grep -q 'postinst'
check "the maintainer scripts and conffiles are listed"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "$(printf '/etc/logrotate.d/hx4471\n/etc/sudoers.d/hx4471')" ]
check "the log rotation and the sudo rule are conffiles"

service=$work/root/lib/systemd/system/hx4471.service
grep -qx 'ExecStart=/usr/bin/hx4471' "$service" && grep -qx 'User=pi' "$service" &&
  grep -qx 'SupplementaryGroups=dialout gpio i2c video' "$service" && grep -qx 'Restart=always' "$service" &&
  grep -q '^StartLimitBurst=' "$service" && grep -q '^After=dev-serial0.device network-online.target' "$service"
check "the service runs /usr/bin/hx4471 as pi, after the serial port and the network, restarted with a limit"
[ "$(grep -v '^#' "$work/root/etc/sudoers.d/hx4471" | grep .)" = "pi ALL=(root) NOPASSWD: /usr/bin/systemctl poweroff" ]
check "the sudo rule allows exactly the power-off"
if command -v visudo >/dev/null; then
  visudo -c -q -f "$work/root/etc/sudoers.d/hx4471"
  check "the sudo rule parses"
fi
grep -v '^#' "$work/root/etc/logrotate.d/hx4471" >"$work/rotation"
rotation=$work/rotation
grep -q '^/home/pi/HX4471/bin/commands_log.log {' "$rotation" && grep -q '^/home/pi/HX4471/bin/status_log.csv {' "$rotation" &&
  ! grep -q copytruncate "$rotation" && [ "$(grep -c nocreate "$rotation")" -eq 2 ]
check "the log rotation moves both logs away and lets the controller start new ones"

finish
