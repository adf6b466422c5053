/*
 * Folds the answers into one list in a single pass, where the first answer for a name stays unless
 * a LAN address replaces its loopback one.
 */
#include "FoundServers.h"

#include <QHostAddress>

#include <algorithm>

QList<FoundServer> OneServerPerName(const QList<ResolvedService>& answers)
{
    QList<FoundServer> servers;
    for (const ResolvedService& answer : answers) {
        const bool loopback = QHostAddress(answer.Server.Address).isLoopback();
        // Another machine's loopback address would lead back to this one.
        if (loopback && !answer.OnThisMachine)
            continue;
        const auto same = std::find_if(servers.begin(), servers.end(),
            [&](const FoundServer& server) { return server.Name == answer.Server.Name; });
        // Loopback, then LAN A, then LAN B under one name leaves LAN A.
        if (same == servers.end())
            servers.append(answer.Server);
        else if (QHostAddress(same->Address).isLoopback() && !loopback)
            *same = answer.Server;
    }
    std::sort(servers.begin(), servers.end(), [](const FoundServer& a, const FoundServer& b) { return a.Name < b.Name; });
    return servers;
}
