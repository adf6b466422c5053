#!/usr/bin/env bash
# Installs what is missing, builds, and makes the two Debian packages in build/packages/:
#
#   scripts/package.sh
#   sudo apt install ./build/packages/wirewatch-*.deb
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# dpkg-dev and file: CPack finds the packages' dependencies with dpkg-shlibdeps.
ensure_packages "${build_packages[@]}" dpkg-dev file
build_all
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake"
ls -l "$build"/packages/*.deb
