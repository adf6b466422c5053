/*
 * Asks the kernel for its network links and tells of each whether it is PPP and whether it is up
 * and running. KernelLinks walks the list of names, KernelLinkAt turns one index into a name, and
 * both pass the name to Describe, which makes two requests on a socket opened for that call. A
 * link that vanishes in between is left out of the list.
 */
#include "KernelLinks.h"

#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The socket that the interface requests go through; any socket will do.
class RequestSocket
{
public:
    RequestSocket()
        : Handle(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
    }
    ~RequestSocket()
    {
        if (Handle >= 0)
            ::close(Handle);
    }
    RequestSocket(const RequestSocket&) = delete;
    RequestSocket& operator=(const RequestSocket&) = delete;

    const int Handle;
};

// Nothing when the link went away since it was named.
std::optional<KernelLink> Describe(const RequestSocket& socket, unsigned index, const char* name)
{
    ifreq request {};
    // The request starts zeroed and its last name byte is not written, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(socket.Handle, SIOCGIFHWADDR, &request) != 0)
        return std::nullopt;
    // Both answers share one union in ifreq, so the type must be read before the flags overwrite
    // it.
    const bool ppp = request.ifr_hwaddr.sa_family == ARPHRD_PPP;
    if (::ioctl(socket.Handle, SIOCGIFFLAGS, &request) != 0)
        return std::nullopt;
    const bool upAndRunning = (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
    return KernelLink { static_cast<int>(index), QByteArray(name), ppp, upAndRunning };
}

} // namespace

std::optional<QList<KernelLink>> KernelLinks()
{
    const RequestSocket socket;
    if (socket.Handle < 0)
        return std::nullopt;
    struct if_nameindex* const names = ::if_nameindex();
    if (!names)
        return std::nullopt;
    QList<KernelLink> links;
    for (const struct if_nameindex* entry = names; entry->if_index != 0; ++entry) {
        if (const std::optional<KernelLink> link = Describe(socket, entry->if_index, entry->if_name))
            links.append(*link);
    }
    ::if_freenameindex(names);
    return links;
}

std::optional<KernelLink> KernelLinkAt(int index)
{
    char name[IF_NAMESIZE] = {};
    const RequestSocket socket;
    if (index <= 0 || socket.Handle < 0 || !::if_indextoname(static_cast<unsigned>(index), name))
        return std::nullopt;
    return Describe(socket, static_cast<unsigned>(index), name);
}
