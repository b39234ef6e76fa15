#!/usr/bin/env bash
# Installs the Debian packages that building, testing and simulating the controller need, when some are
# missing. Sourced or run by scripts/test and scripts/sim; safe to run again.
set -euo pipefail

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
# Extra packages a caller may add, e.g. for the cross build or the package checks.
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
