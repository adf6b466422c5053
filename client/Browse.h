#pragma once

#include "ServiceDiscovery.h"

#include <QList>
#include <QString>
#include <cstdint>

// The servers announced on the LAN, for the command line.

// What one search of the LAN found once its first answers were in, on the
// running QCoreApplication; Unavailable says why it could not run.
struct LanSearch
{
    QList<FoundServer> Servers;
    QString Unavailable;
};
LanSearch SearchLan();

// --browse: each server found, as text or JSON. 0 when one or more were found,
// 1 when none, 2 when the search cannot run.
int RunBrowse(bool json);

// The one server found on the LAN, for --status and --watch given no server;
// false, having said why on standard error, when there is none, or several.
bool TheServerFound(QString& address, int32_t& port);
