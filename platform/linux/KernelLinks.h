#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// The kernel's network links of this process's network namespace, asked afresh at
// every call: pppd gives a link its type only after creating it.
struct KernelLink
{
    int Index;
    QByteArray Name;
    bool Ppp; // link type 512, ARPHRD_PPP
    bool UpAndRunning; // IFF_UP and IFF_RUNNING: a healthy PPP link's operational state reads "unknown"
};

// Nothing when the kernel cannot be asked, as when the process has no descriptor left.
std::optional<QList<KernelLink>> KernelLinks();
// Nothing when the link is gone or the kernel cannot be asked.
std::optional<KernelLink> KernelLinkAt(int index);
