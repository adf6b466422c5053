/*
 * Sets socket options and converts ports, turning each failure into an ESocketError; the
 * descriptor stays open then, so the caller must close it.
 */
#include "SocketOptions.h"

#include "SocketDispatcher.h"
#include "WinSocket.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A silent peer is given up after about 60 + 3 × 10 = 90 seconds.
constexpr int KeepAliveIdleSeconds = 60;
constexpr int KeepAliveIntervalSeconds = 10;
constexpr int KeepAliveProbes = 3;

} // namespace

void SetSocketOption(int handle, int level, int option, int value)
{
    if (setsockopt(handle, level, option, &value, sizeof value) != 0)
        throw ESocketError(SystemErrorText(errno));
}

void KeepConnectionAlive(int handle)
{
    SetSocketOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetSocketOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveIdleSeconds);
    SetSocketOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveIntervalSeconds);
    SetSocketOption(handle, IPPROTO_TCP, TCP_KEEPCNT, KeepAliveProbes);
}

uint16_t NetworkPort(int32_t port)
{
    // Checked before the cast, which would wrap 65537 to 1; 0 would let the system pick a port.
    if (port < 1 || port > 65535)
        throw ESocketError(QStringLiteral("Port %1 is outside the range 1 to 65535").arg(port));
    return htons(uint16_t(port));
}
