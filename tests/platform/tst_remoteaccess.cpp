#include "RemoteAccess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int ARPHRD_PPP_TYPE = 512;

struct Poll
{
    uint32_t Result = 0;
    uint32_t Count = 0;
    uint32_t NeededSize = 0;
    QList<HRASCONN> Handles;
    QStringList Lines;
};

QString StatusText(HRASCONN handle)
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
Poll PollConnections()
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

QString Summary(const Poll& poll)
{
    if (poll.Result != 0)
        return QStringLiteral("error %1").arg(poll.Result);
    return poll.Lines.isEmpty() ? QStringLiteral("none") : poll.Lines.join(QStringLiteral("; "));
}

// --- The kernel's side: TUN devices posing as PPP links ---------------------

QString ErrnoText(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), qt_error_string(errno));
}

// Runs work on a thread of its own in a fresh network namespace: the namespace
// belongs to that thread alone, and dies with it and the devices made there.
QString RunInNewNetworkNamespace(const std::function<void()>& work)
{
    QString error;
    std::thread thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            error = ErrnoText("unshare(CLONE_NEWNET)");
            return;
        }
        work();
    });
    thread.join();
    return error;
}

class TunDevice
{
public:
    explicit TunDevice(const char* name)
        : Fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC))
    {
        ifreq request {};
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (Fd < 0)
            Error = ErrnoText("open /dev/net/tun");
        else
            Check(ioctl(Fd, TUNSETIFF, &request), "TUNSETIFF");
        std::memcpy(Name, request.ifr_name, IFNAMSIZ);
    }
    ~TunDevice() { Remove(); }

    // A link type can change only while the device is down.
    void SetLinkType(int type) { Check(ioctl(Fd, TUNSETLINK, type), "TUNSETLINK"); }
    void SetCarrier(int on) { Check(ioctl(Fd, TUNSETCARRIER, &on), "TUNSETCARRIER"); }

    void BringUp()
    {
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request {};
        std::memcpy(request.ifr_name, Name, IFNAMSIZ);
        Check(ioctl(sock, SIOCGIFFLAGS, &request), "SIOCGIFFLAGS");
        request.ifr_flags |= IFF_UP;
        Check(ioctl(sock, SIOCSIFFLAGS, &request), "SIOCSIFFLAGS");
        close(sock);
    }

    // A device that is not persistent vanishes when its descriptor closes.
    void Remove()
    {
        if (Fd >= 0)
            close(Fd);
        Fd = -1;
    }

    HRASCONN Index() const { return if_nametoindex(Name); }

    QString Error;

private:
    void Check(int result, const char* what)
    {
        if (result != 0 && Error.isEmpty())
            Error = ErrnoText(what);
    }

    int Fd;
    char Name[IFNAMSIZ] {};
};

// Link changes reach the flags through the kernel's link watcher some time after
// the carrier changes; its link notifications say when to look again.
class LinkEvents
{
public:
    LinkEvents()
        : Fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
    {
        sockaddr_nl address {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK;
        bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~LinkEvents() { close(Fd); }

    // The poll's summary once it reads expected, or the last one read when no
    // further link event came in time.
    QString WaitFor(const QString& expected)
    {
        for (;;) {
            const QString seen = Summary(PollConnections());
            pollfd events { Fd, POLLIN, 0 };
            if (seen == expected || poll(&events, 1, 10000) <= 0)
                return seen;
            char buffer[8192];
            while (recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) { }
        }
    }

private:
    int Fd;
};

} // namespace

enum class Fixture { Missing, Directory, File };
Q_DECLARE_METATYPE(Fixture)

class TestRemoteAccess : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir Folder;

    QString LinesPath() const { return Folder.filePath(QStringLiteral("lines")); }

    void UseLines(const QByteArray& text)
    {
        QFile file(LinesPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(text), text.size());
        file.close();
        qputenv("WIREWATCH_LINES", LinesPath().toLocal8Bit());
    }

private slots:
    void init()
    {
        QVERIFY(Folder.isValid());
        QDir(LinesPath()).removeRecursively();
        QFile::remove(LinesPath());
    }

    void cleanup() { qunsetenv("WIREWATCH_LINES"); }

    void linesFile_data()
    {
        QTest::addColumn<Fixture>("fixture");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<uint32_t>("result");
        QTest::addColumn<uint32_t>("count");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("no file") << Fixture::Missing << QByteArray() << ERROR_RASMAN_CANNOT_INITIALIZE << 0u
                                 << QStringList();
        QTest::newRow("unreadable") << Fixture::Directory << QByteArray() << ERROR_RASMAN_CANNOT_INITIALIZE
                                    << 0u << QStringList();
        QTest::newRow("empty") << Fixture::File << QByteArray() << 0u << 0u << QStringList();
        QTest::newRow("one connected") << Fixture::File << QByteArray("Office ISDN connected\n") << 0u << 1u
                                       << QStringList { "Office ISDN (simulated): connected" };
        QTest::newRow("one connected among several")
            << Fixture::File << QByteArray("Home dialing\nWork  connected\nBackup authenticating\n") << 0u
            << 3u
            << QStringList { "Home (simulated): disconnected", "Work (simulated): connected",
                   "Backup (simulated): disconnected" };
        QTest::newRow("gone") << Fixture::File << QByteArray("Work connected\nOld gone\n") << 0u << 2u
                              << QStringList { "Work (simulated): connected", "Old (simulated): gone" };
        QTest::newRow("blank lines and CRLF")
            << Fixture::File << QByteArray("\r\n  \r\nWork connected\r\n\t\n\nHome dialing") << 0u << 2u
            << QStringList { "Work (simulated): connected", "Home (simulated): disconnected" };
        QTest::newRow("name cut to fit")
            << Fixture::File << QByteArray(300, 'x') + " connected" << 0u << 1u
            << QStringList { QString(RAS_MaxEntryName, 'x') + " (simulated): connected" };

        QByteArray ten;
        QStringList tenLines;
        for (int i = 1; i <= 10; ++i) {
            ten += "line" + QByteArray::number(i) + " dialing\n";
            tenLines << QStringLiteral("line%1 (simulated): disconnected").arg(i);
        }
        QTest::newRow("ten fit") << Fixture::File << ten << 0u << 10u << tenLines;
        QTest::newRow("eleven do not") << Fixture::File << ten + "line11 connected\n"
                                       << ERROR_BUFFER_TOO_SMALL << 11u << QStringList();
    }

    void linesFile()
    {
        QFETCH(Fixture, fixture);
        QFETCH(QByteArray, text);
        QFETCH(uint32_t, result);
        QFETCH(uint32_t, count);
        QFETCH(QStringList, lines);

        if (fixture == Fixture::File)
            UseLines(text);
        if (fixture == Fixture::Directory)
            QVERIFY(QDir().mkpath(LinesPath()));
        qputenv("WIREWATCH_LINES", LinesPath().toLocal8Bit());

        const Poll poll = PollConnections();
        QCOMPARE(poll.Result, result);
        if (result == ERROR_RASMAN_CANNOT_INITIALIZE)
            return;
        QCOMPARE(poll.Count, count);
        QCOMPARE(poll.NeededSize, uint32_t(count * sizeof(RASCONNA)));
        QCOMPARE(poll.Lines, lines);
    }

    void linesFileReadAtEveryEnumeration()
    {
        UseLines("Work dialing\n");
        QCOMPARE(Summary(PollConnections()), QStringLiteral("Work (simulated): disconnected"));
        UseLines("Work connected\nHome dialing\n");
        QCOMPARE(Summary(PollConnections()),
            QStringLiteral("Work (simulated): connected; Home (simulated): disconnected"));
        QFile::remove(LinesPath());
        QCOMPARE(Summary(PollConnections()), QStringLiteral("error %1").arg(ERROR_RASMAN_CANNOT_INITIALIZE));
    }

    void sizeQueryWithoutBuffer()
    {
        UseLines("a connected\nb connected\nc dialing\n");
        uint32_t size = 0;
        uint32_t count = 0;
        QCOMPARE(SystemRemoteAccess().RasEnumConnectionsA(nullptr, &size, &count), ERROR_BUFFER_TOO_SMALL);
        QCOMPARE(size, uint32_t(3 * sizeof(RASCONNA)));
        QCOMPARE(count, 3u);
    }

    void wrongRecordSize_data()
    {
        QTest::addColumn<uint32_t>("entrySize");
        QTest::addColumn<uint32_t>("statusSize");
        QTest::newRow("zero") << 0u << 0u;
        QTest::newRow("one short") << uint32_t(sizeof(RASCONNA) - 1) << uint32_t(sizeof(RASCONNSTATUSA) - 1);
        QTest::newRow("one over") << uint32_t(sizeof(RASCONNA) + 1) << uint32_t(sizeof(RASCONNSTATUSA) + 1);
        QTest::newRow("each other's") << uint32_t(sizeof(RASCONNSTATUSA)) << uint32_t(sizeof(RASCONNA));
    }

    void wrongRecordSize()
    {
        QFETCH(uint32_t, entrySize);
        QFETCH(uint32_t, statusSize);
        UseLines("Work connected\n");

        RASCONNA entries[10] {};
        entries[0].dwSize = entrySize;
        uint32_t size = sizeof entries;
        uint32_t count = 0;
        QCOMPARE(SystemRemoteAccess().RasEnumConnectionsA(entries, &size, &count), ERROR_INVALID_SIZE);

        const Poll poll = PollConnections();
        QCOMPARE(poll.Handles.size(), 1);
        RASCONNSTATUSA status {};
        status.dwSize = statusSize;
        QCOMPARE(SystemRemoteAccess().RasGetConnectStatusA(poll.Handles[0], &status), ERROR_INVALID_SIZE);
    }

    void statusOfUnlistedHandle()
    {
        UseLines("Work connected\nHome connected\n");
        const Poll poll = PollConnections();
        QCOMPARE(poll.Count, 2u);
        for (HRASCONN handle : { 0u, std::max(poll.Handles[0], poll.Handles[1]) + 1 })
            QCOMPARE(StatusText(handle), QStringLiteral("gone"));
    }

    void kernelPppLink()
    {
        if (geteuid() != 0)
            QSKIP("Needs root to create a network namespace and a TUN device.");
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            QSKIP("Needs /dev/net/tun to make a TUN device pose as a PPP link.");
        qunsetenv("WIREWATCH_LINES");

        QStringList seen;
        QString deviceError;
        bool handleIsIndex = false;
        QString removedStatus;
        const QString error = RunInNewNetworkNamespace([&] {
            LinkEvents events;
            TunDevice other("wwtun0");
            other.BringUp();
            other.SetCarrier(1);
            TunDevice ppp("wwppp0");
            seen << Summary(PollConnections());

            ppp.SetLinkType(ARPHRD_PPP_TYPE);
            seen << Summary(PollConnections());

            ppp.BringUp();
            ppp.SetCarrier(1);
            seen << events.WaitFor("wwppp0 (PPP): connected");
            handleIsIndex = PollConnections().Handles == QList<HRASCONN> { ppp.Index() };
            const HRASCONN handle = ppp.Index();

            ppp.SetCarrier(0);
            seen << events.WaitFor("wwppp0 (PPP): disconnected");
            ppp.SetCarrier(1);
            seen << events.WaitFor("wwppp0 (PPP): connected");

            ppp.Remove();
            removedStatus = StatusText(handle);
            seen << Summary(PollConnections());
            deviceError = other.Error + ppp.Error;
        });
        if (!error.isEmpty())
            QSKIP(qPrintable(QStringLiteral("Cannot make a network namespace (%1).").arg(error)));

        const QStringList expected { "none", "wwppp0 (PPP): disconnected", "wwppp0 (PPP): connected",
            "wwppp0 (PPP): disconnected", "wwppp0 (PPP): connected", "none" };
        QVERIFY2(deviceError.isEmpty(), qPrintable(deviceError));
        QCOMPARE(seen, expected);
        QVERIFY(handleIsIndex);
        QCOMPARE(removedStatus, QStringLiteral("gone"));
    }
};

QTEST_GUILESS_MAIN(TestRemoteAccess)
#include "tst_remoteaccess.moc"
