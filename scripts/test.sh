#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
# With --sanitize, the same suite runs from a build of its own (build-sanitize/) under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# The suite runs once more under a 12-hour locale (02:05:09 PM) and a dotted-time
# one (14.05.09), so a test that assumes one way of writing times fails here.
other_locales=(en_US.UTF-8 fi_FI.UTF-8)

# Generates the locales that are missing with Debian's locales package.
ensure_locales() {
    local missing=()
    local name
    for name in "$@"; do
        locale -a 2>/dev/null | grep -qx "${name%%.*}.utf8" || missing+=("$name")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    ensure_packages locales
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Generating locales: ${missing[*]}"
    for name in "${missing[@]}"; do
        "${sudo[@]}" sed -i "s/^# *\(${name} UTF-8\)$/\1/" /etc/locale.gen
        grep -qx "${name} UTF-8" /etc/locale.gen || echo "${name} UTF-8" | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
    done
    "${sudo[@]}" locale-gen >/dev/null
    for name in "${missing[@]}"; do
        locale -a | grep -qx "${name%%.*}.utf8" || { echo "Locale $name could not be generated" >&2; return 1; }
    done
}

# iproute2 and util-linux: network namespaces and a tiny tmpfs for the tests that need root.
# xvfb, xauth and xdotool: the tests that need a real X display start their own;
# trayer is a notification area there, openbox a window manager, wmctrl asks it to
# close a window and xprop (x11-utils) tells when it runs. dbus-daemon, a
# StatusNotifier watcher and gdbus (libglib2.0-bin): a bus of a test's own with a
# desktop's tray host on it.
# The install and package checks (tests/dist): package tools, the validators of
# desktop entries, metainfo, units and manual pages; the icon theme the packages install into.
# dbus and python3-dbusmock: a private system bus with a mock NetworkManager.
# mosquitto, mosquitto-clients and openssl: a broker of the test's own, its
# subscribers, and the certificates of its TLS listener.
ensure_packages "${build_packages[@]}" iproute2 util-linux xvfb xauth x11-utils xdotool trayer openbox wmctrl \
    dbus-daemon haskell-status-notifier-item-utils libglib2.0-bin \
    dpkg-dev file lintian desktop-file-utils appstream systemd man-db hicolor-icon-theme dbus python3-dbusmock \
    mosquitto-clients openssl
# avahi-daemon and avahi-utils: the DNS-SD tests start a daemon of their own in each of
# two network namespaces; mosquitto: the MQTT tests start a broker of their own on loopback.
# Installing the packages must not start the machine's own daemons:
# without a policy of the machine's, one that forbids starting services holds for the install.
ensure_packages_unstarted() {
    local policy=/usr/sbin/policy-rc.d
    if [ -e "$policy" ]; then
        ensure_packages "$@"
        return
    fi
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    local status=0
    ensure_packages "$@" || status=$?
    "${sudo[@]}" rm -f "$policy"
    return $status
}
ensure_packages_unstarted avahi-daemon avahi-utils mosquitto
ensure_locales "${other_locales[@]}"
if [ "${1:-}" = "--sanitize" ]; then
    build="$top/build-sanitize"
    sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
    export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}"
fi
build_all
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
for name in "${other_locales[@]}"; do
    echo "Again under $name"
    LC_ALL=$name LANG=$name ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
done
