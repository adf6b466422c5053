/*
 * Answers both calls from the Connections list, which a test may change between calls. Enumeration
 * hands out handles, and the status call turns each back into a list index.
 */
#pragma once

#include "RemoteAccess.h"

#include <QList>
#include <cstring>

// The remote access calls over a list of connections that a test sets up.
class FakeRemoteAccess : public RemoteAccess
{
public:
    enum State { Connected, Dialing, StatusFails };

    QList<State> Connections;
    uint32_t EnumResult = 0; // non-zero: the enumeration itself fails
    int StatusQueries = 0;

    uint32_t RasEnumConnectionsA(RASCONNA* entries, uint32_t* size, uint32_t* count) override
    {
        if (EnumResult != 0)
            return EnumResult;
        if (entries[0].dwSize != sizeof(RASCONNA))
            return ERROR_INVALID_SIZE;
        const uint32_t needed = uint32_t(Connections.size()) * sizeof(RASCONNA);
        *count = uint32_t(Connections.size());
        // With two connections and room for one entry, size becomes 2 * sizeof(RASCONNA) and no
        // entry is written, so the caller has to retry with a larger buffer.
        if (needed > *size) {
            *size = needed;
            return ERROR_BUFFER_TOO_SMALL;
        }
        for (qsizetype i = 0; i < Connections.size(); ++i) {
            std::memset(&entries[i], 0, sizeof(RASCONNA));
            entries[i].dwSize = sizeof(RASCONNA);
            // Handles are the index plus one: the first connection gets 1, and 0 stays invalid.
            entries[i].hrasconn = HRASCONN(i + 1);
        }
        return 0;
    }

    uint32_t RasGetConnectStatusA(HRASCONN handle, RASCONNSTATUSA* status) override
    {
        ++StatusQueries;
        if (status->dwSize != sizeof(RASCONNSTATUSA))
            return ERROR_INVALID_SIZE;
        // The range is checked first, so a stale handle never indexes past the list.
        if (handle < 1 || handle > uint32_t(Connections.size()) || Connections[handle - 1] == StatusFails)
            return ERROR_INVALID_HANDLE;
        status->rasconnstate = Connections[handle - 1] == Connected ? RASCS_Connected : 0;
        return 0;
    }
};
