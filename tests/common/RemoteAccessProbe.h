#pragma once

#include "RemoteAccess.h"

#include <QList>
#include <QStringList>

// The machine's remote access service as the line monitor asks it, summed up as
// text a test can compare.

struct Poll
{
    uint32_t Result = 0;
    uint32_t Count = 0;
    uint32_t NeededSize = 0;
    QList<HRASCONN> Handles;
    QStringList Lines;
};

inline QString StatusText(HRASCONN handle)
{
    RASCONNSTATUSA status {};
    status.dwSize = sizeof status;
    const uint32_t result = SystemRemoteAccess().RasGetConnectStatusA(handle, &status);
    if (result == ERROR_INVALID_HANDLE)
        return QStringLiteral("gone");
    if (result != 0)
        return QStringLiteral("error %1").arg(result);
    if (status.rasconnstate == RASCS_Connected)
        return QStringLiteral("connected");
    if (status.rasconnstate == RASCS_Disconnected)
        return QStringLiteral("disconnected");
    return QStringLiteral("state %1").arg(status.rasconnstate);
}

// One enumeration with the buffer of ten entries the line monitor uses, then
// the status of every entry it returned, each as "name (device type): state".
inline Poll PollConnections()
{
    RASCONNA entries[10] {};
    entries[0].dwSize = sizeof(RASCONNA);
    Poll poll;
    poll.NeededSize = sizeof entries;
    poll.Result = SystemRemoteAccess().RasEnumConnectionsA(entries, &poll.NeededSize, &poll.Count);
    if (poll.Result != 0)
        return poll;
    for (uint32_t i = 0; i < poll.Count; ++i) {
        poll.Handles << entries[i].hrasconn;
        poll.Lines << QStringLiteral("%1 (%2): %3")
                          .arg(QString::fromLocal8Bit(entries[i].szEntryName),
                              QString::fromLocal8Bit(entries[i].szDeviceType),
                              StatusText(entries[i].hrasconn));
    }
    return poll;
}

inline QString Summary(const Poll& poll)
{
    if (poll.Result != 0)
        return QStringLiteral("error %1").arg(poll.Result);
    return poll.Lines.isEmpty() ? QStringLiteral("none") : poll.Lines.join(QStringLiteral("; "));
}
