#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# iproute2 and util-linux: network namespaces and a tiny tmpfs for the tests that need root.
ensure_packages "${build_packages[@]}" iproute2 util-linux
# dbus and python3-dbusmock: a private system bus with a mock NetworkManager.
ensure_packages dbus python3-dbusmock
build_all
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
