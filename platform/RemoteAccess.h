#pragma once

#include <cstdint>

// The remote access service's calls and records in their 32-bit ANSI layout.
// Handles are 32 bits wide there, which keeps the records at their published sizes.
using HRASCONN = uint32_t;

constexpr int RAS_MaxEntryName = 256;
constexpr int RAS_MaxDeviceType = 16;
constexpr int RAS_MaxDeviceName = 128;

constexpr uint32_t RASCS_Connected = 0x2000;
constexpr uint32_t RASCS_Disconnected = 0x2001;

constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_BUFFER_TOO_SMALL = 603;
constexpr uint32_t ERROR_INVALID_SIZE = 632;
constexpr uint32_t ERROR_RASMAN_CANNOT_INITIALIZE = 711;

struct RASCONNA
{
    uint32_t dwSize;
    HRASCONN hrasconn;
    char szEntryName[RAS_MaxEntryName + 1];
    char szDeviceType[RAS_MaxDeviceType + 1];
    char szDeviceName[RAS_MaxDeviceName + 1];
};
static_assert(sizeof(RASCONNA) == 412);

struct RASCONNSTATUSA
{
    uint32_t dwSize;
    uint32_t rasconnstate;
    uint32_t dwError;
    char szDeviceType[RAS_MaxDeviceType + 1];
    char szDeviceName[RAS_MaxDeviceName + 1];
};
static_assert(sizeof(RASCONNSTATUSA) == 160);

// The two calls, behind a base class so that a test can put a fake in their place.
class RemoteAccess
{
public:
    virtual ~RemoteAccess() = default;

    // Fills the buffer with the current connections. lpcb holds the buffer size in
    // bytes on entry and the size needed on return; lpcConnections receives the
    // number of entries. Returns 0, ERROR_INVALID_SIZE when the first entry's
    // dwSize is not sizeof(RASCONNA), ERROR_BUFFER_TOO_SMALL when the connections
    // do not fit, ERROR_NOT_ENOUGH_MEMORY when the calling process is out of
    // descriptors or memory, or another error when the service cannot be asked.
    virtual uint32_t RasEnumConnectionsA(RASCONNA* lprasconn, uint32_t* lpcb, uint32_t* lpcConnections) = 0;

    // Fills the status record of one connection. Returns 0, ERROR_INVALID_SIZE when
    // dwSize is not sizeof(RASCONNSTATUSA), or ERROR_INVALID_HANDLE when the
    // connection is gone.
    virtual uint32_t RasGetConnectStatusA(HRASCONN hrasconn, RASCONNSTATUSA* lprasconnstatus) = 0;
};

// The machine's remote access service: the connections named by the file in
// WIREWATCH_LINES when that variable is set, otherwise the kernel's PPP links and
// NetworkManager's dial-up connections.
RemoteAccess& SystemRemoteAccess();
