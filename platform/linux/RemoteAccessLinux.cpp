#include "RemoteAccess.h"

#include "KernelLinks.h"
#include "NetworkManager.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

struct Connection
{
    HRASCONN Handle;
    QByteArray EntryName;
    const char* DeviceType;
    QByteArray DeviceName;
    bool Connected;
};

bool ShortOfResources(int errorCode)
{
    return errorCode == EMFILE || errorCode == ENFILE || errorCode == ENOMEM;
}

template <size_t N> void CopyCut(char (&field)[N], const QByteArray& text)
{
    const size_t length = std::min(static_cast<size_t>(text.size()), N - 1);
    std::memcpy(field, text.constData(), length);
    field[length] = '\0';
}

// The buffer and record rules of the Windows calls, over a source that lists
// connections and answers for one connection by its handle.
class ListedRemoteAccess : public RemoteAccess
{
public:
    uint32_t RasEnumConnectionsA(RASCONNA* lprasconn, uint32_t* lpcb, uint32_t* lpcConnections) final
    {
        // No buffer at all is the documented way to ask for the size needed.
        if (lprasconn && lprasconn->dwSize != sizeof(RASCONNA))
            return ERROR_INVALID_SIZE;
        QList<Connection> connections;
        if (const uint32_t failure = Connections(connections))
            return failure;

        const size_t capacity = lprasconn ? *lpcb / sizeof(RASCONNA) : 0;
        const size_t count = connections.size();
        *lpcb = static_cast<uint32_t>(count * sizeof(RASCONNA));
        *lpcConnections = static_cast<uint32_t>(count);
        if (count > capacity)
            return ERROR_BUFFER_TOO_SMALL;

        for (size_t i = 0; i < count; ++i) {
            const Connection& connection = connections.at(i);
            RASCONNA& entry = lprasconn[i];
            std::memset(&entry, 0, sizeof entry);
            entry.dwSize = sizeof(RASCONNA);
            entry.hrasconn = connection.Handle;
            CopyCut(entry.szEntryName, connection.EntryName);
            CopyCut(entry.szDeviceType, connection.DeviceType);
            CopyCut(entry.szDeviceName, connection.DeviceName);
        }
        return 0;
    }

    uint32_t RasGetConnectStatusA(HRASCONN hrasconn, RASCONNSTATUSA* lprasconnstatus) final
    {
        if (lprasconnstatus->dwSize != sizeof(RASCONNSTATUSA))
            return ERROR_INVALID_SIZE;
        const std::optional<Connection> connection = Find(hrasconn);
        if (!connection)
            return ERROR_INVALID_HANDLE;

        std::memset(lprasconnstatus, 0, sizeof *lprasconnstatus);
        lprasconnstatus->dwSize = sizeof(RASCONNSTATUSA);
        lprasconnstatus->rasconnstate = connection->Connected ? RASCS_Connected : RASCS_Disconnected;
        CopyCut(lprasconnstatus->szDeviceType, connection->DeviceType);
        CopyCut(lprasconnstatus->szDeviceName, connection->DeviceName);
        return 0;
    }

protected:
    // Lists the connections and returns 0, or returns the enumeration's error.
    virtual uint32_t Connections(QList<Connection>& connections) = 0;
    // Nothing when the connection is gone.
    virtual std::optional<Connection> Find(HRASCONN handle) = 0;
};

// The kernel's PPP links, handled by interface index.
class KernelRemoteAccess : public ListedRemoteAccess
{
protected:
    uint32_t Connections(QList<Connection>& connections) override
    {
        const std::optional<QList<KernelLink>> links = KernelLinks();
        if (!links)
            return ERROR_NOT_ENOUGH_MEMORY;
        for (const KernelLink& link : *links) {
            if (link.Ppp)
                connections.append(Describe(link));
        }
        return 0;
    }

    std::optional<Connection> Find(HRASCONN handle) override
    {
        const std::optional<KernelLink> link = KernelLinkAt(static_cast<int>(handle));
        if (!link || !link->Ppp)
            return std::nullopt;
        return Describe(*link);
    }

private:
    static Connection Describe(const KernelLink& link)
    {
        return { static_cast<HRASCONN>(link.Index), link.Name, "PPP", link.Name, link.UpAndRunning };
    }
};

// The machine's dial-up connections: the kernel's PPP links and NetworkManager's
// dial-up connections. One that NetworkManager runs over a PPP link (PPPoE, a
// modem that speaks PPP) is listed once, under NetworkManager's name for it.
class MachineRemoteAccess final : public KernelRemoteAccess
{
protected:
    uint32_t Connections(QList<Connection>& connections) override
    {
        if (const uint32_t failure = KernelRemoteAccess::Connections(connections))
            return failure;
        DialUps = Manager.ActiveDialUps();
        for (const NetworkManager::DialUp& dialUp : DialUps) {
            connections.removeIf([&](const Connection& link) {
                return dialUp.Interfaces.contains(QString::fromLocal8Bit(link.EntryName));
            });
        }
        for (qsizetype i = 0; i < DialUps.size(); ++i)
            connections.append(Describe(DialUps[i], ManagerHandle | static_cast<HRASCONN>(i)));
        return 0;
    }

    // A NetworkManager connection's state is asked afresh, as the kernel's flags are.
    std::optional<Connection> Find(HRASCONN handle) override
    {
        if (!(handle & ManagerHandle))
            return KernelRemoteAccess::Find(handle);
        const qsizetype index = handle & ~ManagerHandle;
        if (index >= DialUps.size())
            return std::nullopt;
        NetworkManager::DialUp dialUp = DialUps[index];
        const std::optional<uint32_t> state = Manager.State(dialUp.Path);
        if (!state)
            return std::nullopt;
        dialUp.State = *state;
        return Describe(dialUp, handle);
    }

private:
    // Kernel links are handled by interface index, which never reaches the top bit;
    // NetworkManager's by their place in the latest enumeration.
    static constexpr HRASCONN ManagerHandle = 0x80000000;

    static Connection Describe(const NetworkManager::DialUp& dialUp, HRASCONN handle)
    {
        const QString device = dialUp.Interfaces.value(0, dialUp.Id);
        return { handle, dialUp.Id.toLocal8Bit(), dialUp.Type, device.toLocal8Bit(),
            dialUp.State == NetworkManager::Activated };
    }

    NetworkManager Manager { QDBusConnection::systemBus() };
    QList<NetworkManager::DialUp> DialUps;
};

// Simulated lines: each non-blank line of the file is a connection, its last word
// the state. The file is read at every enumeration; a status query answers from
// what the latest enumeration read, so handles (line numbers) stay meaningful
// between the two calls even while the file is being rewritten.
class LinesFileRemoteAccess final : public ListedRemoteAccess
{
public:
    void SetPath(const QString& path) { Path = path; }

protected:
    uint32_t Connections(QList<Connection>& connections) override
    {
        Answering.clear();
        // Opened here, where errno still tells a missing file from a process
        // that has run out of descriptors.
        const int handle = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC);
        if (handle < 0)
            return ShortOfResources(errno) ? ERROR_NOT_ENOUGH_MEMORY : ERROR_RASMAN_CANNOT_INITIALIZE;
        QFile file;
        if (!file.open(handle, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(handle);
            return ERROR_RASMAN_CANNOT_INITIALIZE;
        }
        const QByteArray text = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return ERROR_RASMAN_CANNOT_INITIALIZE;

        HRASCONN lineNumber = 0;
        for (const QByteArray& raw : text.split('\n')) {
            ++lineNumber;
            const QByteArray line = raw.trimmed();
            if (line.isEmpty())
                continue;
            qsizetype wordStart = line.size();
            while (wordStart > 0 && !std::isspace(static_cast<unsigned char>(line[wordStart - 1])))
                --wordStart;
            const QByteArray state = line.mid(wordStart);
            const Connection connection { lineNumber, line.left(wordStart).trimmed(), "simulated",
                Path.toLocal8Bit(), state == "connected" };
            connections.append(connection);
            if (state != "gone")
                Answering.append(connection);
        }
        return 0;
    }

    std::optional<Connection> Find(HRASCONN handle) override
    {
        for (const Connection& connection : Answering) {
            if (connection.Handle == handle)
                return connection;
        }
        return std::nullopt;
    }

private:
    QString Path;
    QList<Connection> Answering;
};

} // namespace

RemoteAccess& SystemRemoteAccess()
{
    static LinesFileRemoteAccess linesFile;

    const QString path = qEnvironmentVariable("WIREWATCH_LINES");
    if (path.isEmpty()) {
        // Made on first use only, so that simulated lines never touch the system bus.
        static MachineRemoteAccess machine;
        return machine;
    }
    linesFile.SetPath(path);
    return linesFile;
}
