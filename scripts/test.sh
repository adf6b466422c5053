#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# iproute2 and util-linux: network namespaces and a tiny tmpfs for the tests that need root.
ensure_packages "${build_packages[@]}" iproute2 util-linux
# The install and package checks (tests/dist): package tools, the validators of
# desktop entries, metainfo, units and manual pages, and a virtual X display.
ensure_packages dpkg-dev file lintian desktop-file-utils appstream systemd man-db xvfb xauth xdotool
build_all
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
