/*
 * Start only sets a flag; results and signals come when the test calls for them.
 */
#pragma once

#include "ServiceDiscovery.h"

// A browser whose finds the test tells.
class FakeServiceBrowser : public ServiceBrowser
{
public:
    void Start() override { Started = true; }
    QList<FoundServer> Servers() const override { return Found; }

    void Find(const QList<FoundServer>& servers)
    {
        // Stored first, so a slot that calls Servers() on Changed gets the new list.
        Found = servers;
        emit Changed();
    }
    void AllIn() { emit AllForNow(); }
    void Missing(const QString& reason) { emit Unavailable(reason); }

    bool Started = false;
    QList<FoundServer> Found;
};
