#pragma once

#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Puts the calling thread into a fresh network namespace with its loopback up for
// the fixture's life, so that what a test does to the network there touches
// nothing else on the machine. Sockets made meanwhile stay in that namespace.
// Needs root; Error says why when it could not be made.
class OwnNetworkNamespace
{
public:
    OwnNetworkNamespace()
    {
        if (geteuid() != 0) {
            Error = QStringLiteral("needs root");
            return;
        }
        Previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (Previous < 0) {
            Fail("opening the network namespace");
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            Fail("unshare(CLONE_NEWNET)");
            return;
        }
        Entered = true;
        const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request {};
        qstrncpy(request.ifr_name, "lo", IFNAMSIZ);
        request.ifr_flags = IFF_UP;
        if (ioctl(handle, SIOCSIFFLAGS, &request) != 0)
            Fail("bringing up lo");
        close(handle);
    }
    ~OwnNetworkNamespace()
    {
        if (Entered && setns(Previous, CLONE_NEWNET) != 0)
            qFatal("cannot go back to the machine's network namespace");
        if (Previous >= 0)
            close(Previous);
    }
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

    QString Error;

private:
    void Fail(const char* what)
    {
        Error = QStringLiteral("%1: %2").arg(QLatin1String(what), qt_error_string(errno));
    }

    int Previous = -1;
    bool Entered = false;
};
