#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server on a simulated line.
# Settings and the line live in build/demo/; edit the last word of
# build/demo/lines ("dialing" or "connected") to flip the line.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_packages "${build_packages[@]}"
build_all

demo="$build/demo"
mkdir -p "$demo/registry"
[ -f "$demo/lines" ] || echo "modem dialing" >"$demo/lines"
# Stored settings, so that the server listens from its first start.
[ -f "$demo/registry/HKEY_LOCAL_MACHINE.reg" ] || cat >"$demo/registry/HKEY_LOCAL_MACHINE.reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\SOFTWARE\BRAMBLE\Wirewatch\Server]
"Restricted"=dword:00000000
"Clients"=""
"Timer"=dword:00000005
"Port"=dword:00001389
REG

export WIREWATCH_REGISTRY="$demo/registry"
export WIREWATCH_LINES="$demo/lines"

echo "Settings: $WIREWATCH_REGISTRY/HKEY_LOCAL_MACHINE.reg"
echo "Line:     $WIREWATCH_LINES (change 'dialing' to 'connected' and back to flip it)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting on a virtual X display (xvfb-run)."
    ensure_packages xvfb xauth
    exec xvfb-run -a "$build/server/WW_server"
fi
exec "$build/server/WW_server"
