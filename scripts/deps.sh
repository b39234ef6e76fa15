#!/usr/bin/env bash
# Installs the Debian packages that building, testing and simulating the controller need, when some are
# missing, with the extra packages a caller names (e.g. for the cross build or the package checks). Run by
# scripts/test, scripts/sim and the other scripts; safe to run again.
#   scripts/deps.sh [PACKAGE...]
set -euo pipefail
# shellcheck source=scripts/usage.sh
. "$(dirname "$0")/usage.sh"
case ${1:-} in
  --help | -h) script_help; exit 0 ;;
  -*) script_usage ;;
esac

HX4471_PACKAGES=(
  build-essential cmake pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  libopencv-core-dev libopencv-videoio-dev
  libx11-dev
  libgtest-dev libgmock-dev
  iproute2 net-tools psmisc procps util-linux python3
  shellcheck file clang-format
  # The Python check of scripts/check-scripts.
  pyflakes3
  # The package checks: lintian, and man for the man page.
  lintian man-db
  libmicrohttpd-dev zlib1g-dev
  chromium
)
# The browser test runs on Node with npm; Debian's only where the machine has none (Debian's npm package
# conflicts with a Node installed otherwise).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  HX4471_PACKAGES+=(nodejs npm)
fi
HX4471_PACKAGES+=("$@")

missing=()
for package in "${HX4471_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
