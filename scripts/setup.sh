# Sourced by run.sh and test.sh: installs the Debian packages that are missing,
# then configures and builds into build/ at the top of the checkout.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build"

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    # A fresh machine may still be busy with its own package run: wait for its lock.
    local wait_for_lock=(-o DPkg::Lock::Timeout=300)
    "${sudo[@]}" apt-get "${wait_for_lock[@]}" update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build_packages=(cmake g++ ninja-build qt6-base-dev qt6-svg-dev libqt6svg6 fonts-liberation2 libmosquitto-dev)

build_all() {
    # Laid out as the Debian packages install it (/usr, /etc), for the install tests and scripts/package.sh.
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build "$build" -j "$(nproc)"
}
