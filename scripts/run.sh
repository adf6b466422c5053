#!/usr/bin/env bash
# Installs what is missing, builds, and starts the programs on a simulated line.
#
#   scripts/run.sh                 server and client together on this machine
#   scripts/run.sh server          the server only
#   scripts/run.sh client [HOST]   the client only, against the server at HOST
#
# Settings and the line live in build/demo/; edit the last word of
# build/demo/lines ("dialing" or "connected") to flip the line.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

mode=${1:-both}
case "$mode" in
both | server | client) ;;
*)
    echo "usage: $0 [server | client [HOST]]" >&2
    exit 2
    ;;
esac

# Already done when the script restarts itself on a virtual display.
if [ -z "${WIREWATCH_BUILT:-}" ]; then
    ensure_packages "${build_packages[@]}" iproute2
    build_all
fi

demo="$build/demo"
mkdir -p "$demo/registry" "$demo/client-registry"
[ -f "$demo/lines" ] || echo "modem dialing" >"$demo/lines"

hive="$demo/registry/HKEY_LOCAL_MACHINE.reg"
# Stored settings, so that the server listens from its first start and the
# client finds it.
[ -f "$hive" ] || cat >"$hive" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\SOFTWARE\BRAMBLE\Wirewatch\Server]
"Restricted"=dword:00000000
"Clients"=""
"Timer"=dword:00000005
"Port"=dword:00001389

[HKEY_LOCAL_MACHINE\SOFTWARE\BRAMBLE\Wirewatch\Client]
"Host"="127.0.0.1"
"Port"=dword:00001389
REG

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: restarting on a virtual X display (xvfb-run)."
    ensure_packages xvfb xauth
    WIREWATCH_BUILT=1 exec xvfb-run -a "$0" "$@"
fi

export WIREWATCH_LINES="$demo/lines"
echo "Line:     $WIREWATCH_LINES (change 'dialing' to 'connected' and back to flip it)"

start_client() {
    local registry=$1
    echo "Client settings: $registry/HKEY_LOCAL_MACHINE.reg"
    WIREWATCH_REGISTRY="$registry" "$build/client/WW_client" &
}

case "$mode" in
server)
    echo "Settings: $hive"
    WIREWATCH_REGISTRY="$demo/registry" exec "$build/server/WW_server"
    ;;
client)
    # The client's own settings folder; a HOST given here is stored in it.
    registry="$demo/client-registry"
    if [ -n "${2:-}" ]; then
        printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n"Host"="%s"\n"Port"=dword:00001389\n' \
            "$2" >"$registry/HKEY_LOCAL_MACHINE.reg"
    fi
    start_client "$registry"
    wait
    ;;
both)
    echo "Settings: $hive"
    WIREWATCH_REGISTRY="$demo/registry" "$build/server/WW_server" &
    server=$!
    # Both programs end with the script, as their Exit commands end them.
    trap 'kill -TERM $(jobs -p) 2>/dev/null || true' INT TERM EXIT
    # The client connects once; give the server a moment to listen.
    for _ in $(seq 50); do
        [ -n "$(ss -Hltn 'sport = :5001' 2>/dev/null)" ] && break
        sleep 0.1
    done
    start_client "$demo/registry"
    wait "$server" || true
    ;;
esac
