#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# iproute2 and util-linux: network namespaces and a tiny tmpfs for the tests that need root.
ensure_packages "${build_packages[@]}" iproute2 util-linux
# A virtual X display with a notification area, and a pointer that clicks on it;
# a bus of the tests' own with a StatusNotifier watcher, and a host's calls on it.
ensure_packages xvfb xauth x11-utils trayer xdotool dbus-daemon haskell-status-notifier-item-utils libglib2.0-bin
build_all
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
