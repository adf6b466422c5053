#pragma once

#include "ServiceDiscovery.h"

#include <QList>

// One resolved answer of a search: a service is seen once for each interface
// that reaches it.
struct ResolvedService
{
    FoundServer Server;
    bool OnThisMachine = false;
};

// One server per name, sorted by name: a LAN address before a loopback one, and
// a loopback address only for a service on this machine.
QList<FoundServer> OneServerPerName(const QList<ResolvedService>& answers);
