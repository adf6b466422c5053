#pragma once

#include "AvahiHosts.h"

#include <QProcess>
#include <QTest>

// A _wirewatch._tcp service published from a LAN host by avahi-publish, as
// another server would announce itself; withdrawn when this ends.
class PublishedService
{
public:
    // Established tells whether avahi says it is published (within 10 s).
    PublishedService(const AvahiHosts& hosts, int host, const QString& name, uint16_t port)
    {
        Publisher.setProcessChannelMode(QProcess::MergedChannels);
        if (!hosts.Start(Publisher, host, "avahi-publish",
                { "-s", name, "_wirewatch._tcp", QString::number(port), "txtvers=1" }))
            return;
        QByteArray said;
        Established = QTest::qWaitFor([&] { return (said += Publisher.readAll()).contains("Established"); }, 10000);
    }
    ~PublishedService()
    {
        Publisher.terminate();
        Publisher.waitForFinished();
    }
    PublishedService(const PublishedService&) = delete;
    PublishedService& operator=(const PublishedService&) = delete;

    bool Established = false;

private:
    QProcess Publisher;
};
