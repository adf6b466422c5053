/*
 * Checks how remote access connections are listed and their status reported, from two sources
 * chosen by the WIREWATCH_LINES environment variable. When it is set, the connections come from
 * the text file it names; when it is unset, they come from the kernel's PPP links. Tests share
 * that variable and one path in a temporary folder, so init clears the path before each test and
 * cleanup unsets the variable after it. Most checks go through PollConnections and its result,
 * while those on sizes call the enumeration and status functions directly.
 */
#include "DescriptorShortage.h"
#include "NetworkNamespace.h"
#include "PppLinks.h"
#include "RemoteAccessProbe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <unistd.h>

// What linesFile puts at the path before polling. Directory gives a path that exists but cannot be
// read as a file, which holds even for root, whom permission bits would not stop.
enum class Fixture { Missing, Directory, File };
Q_DECLARE_METATYPE(Fixture)

class TestRemoteAccess : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir Folder;

    QString LinesPath() const { return Folder.filePath(QStringLiteral("lines")); }

    // Replaces the whole file on each call, so a test can change the connections between two
    // polls.
    void UseLines(const QByteArray& text)
    {
        QFile file(LinesPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(text), text.size());
        // Closing flushes the buffered text, so the next poll reads all of it.
        file.close();
        qputenv("WIREWATCH_LINES", LinesPath().toLocal8Bit());
    }

private slots:
    void init()
    {
        QVERIFY(Folder.isValid());
        // The two removals cover different leftovers: this one a directory from the "unreadable"
        // row, the next a plain file. Each does nothing harmful when its kind is absent.
        QDir(LinesPath()).removeRecursively();
        QFile::remove(LinesPath());
    }

    // Runs after failed and skipped tests too, so one test's file never decides what the next one
    // sees.
    void cleanup() { qunsetenv("WIREWATCH_LINES"); }

    void linesFile_data()
    {
        QTest::addColumn<Fixture>("fixture");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<uint32_t>("result");
        QTest::addColumn<uint32_t>("count");
        QTest::addColumn<QStringList>("lines");

        // For this error linesFile compares the result alone, so the count and lines given here
        // are placeholders.
        QTest::newRow("no file") << Fixture::Missing << QByteArray() << ERROR_RASMAN_CANNOT_INITIALIZE << 0u
                                 << QStringList();
        QTest::newRow("unreadable") << Fixture::Directory << QByteArray() << ERROR_RASMAN_CANNOT_INITIALIZE
                                    << 0u << QStringList();
        QTest::newRow("empty") << Fixture::File << QByteArray() << 0u << 0u << QStringList();
        QTest::newRow("one connected") << Fixture::File << QByteArray("Office ISDN connected\n") << 0u << 1u
                                       << QStringList { "Office ISDN (simulated): connected" };
        // States between dialing and connected count as disconnected, yet their lines still add to
        // the count. The doubled space after Work must not end up in the name.
        QTest::newRow("one connected among several")
            << Fixture::File << QByteArray("Home dialing\nWork  connected\nBackup authenticating\n") << 0u
            << 3u
            << QStringList { "Home (simulated): disconnected", "Work (simulated): connected",
                   "Backup (simulated): disconnected" };
        // A gone line is still enumerated, hence a count of 2; only its status differs.
        QTest::newRow("gone") << Fixture::File << QByteArray("Work connected\nOld gone\n") << 0u << 2u
                              << QStringList { "Work (simulated): connected", "Old (simulated): gone" };
        // Lines holding nothing but whitespace are not counted, and the last line needs no
        // newline: six lines of text give two connections.
        QTest::newRow("blank lines and CRLF")
            << Fixture::File << QByteArray("\r\n  \r\nWork connected\r\n\t\n\nHome dialing") << 0u << 2u
            << QStringList { "Work (simulated): connected", "Home (simulated): disconnected" };
        QTest::newRow("name cut to fit")
            << Fixture::File << QByteArray(300, 'x') + " connected" << 0u << 1u
            << QStringList { QString(RAS_MaxEntryName, 'x') + " (simulated): connected" };

        // Ten records are the most a poll takes. With an eleventh, it reports the full count of 11
        // but lists no lines, rather than the first ten.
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
        // Set for every fixture, because UseLines does so only for File. Left unset in the Missing
        // row, the poll would ask the kernel instead of failing on the absent file.
        qputenv("WIREWATCH_LINES", LinesPath().toLocal8Bit());

        const Poll poll = PollConnections();
        QCOMPARE(poll.Result, result);
        if (result == ERROR_RASMAN_CANNOT_INITIALIZE)
            return;
        QCOMPARE(poll.Count, count);
        // The needed size follows the real count even when the records did not fit: 11 records'
        // worth in the last row.
        QCOMPARE(poll.NeededSize, uint32_t(count * sizeof(RASCONNA)));
        QCOMPARE(poll.Lines, lines);
    }

    // Guards against caching: each poll must reflect the file as it is at that moment, including
    // its removal.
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

    // The usual first call of a caller that sizes its buffer: no buffer and a size of 0 still
    // yield the count and the bytes needed, here three records.
    void sizeQueryWithoutBuffer()
    {
        UseLines("a connected\nb connected\nc dialing\n");
        uint32_t size = 0;
        uint32_t count = 0;
        QCOMPARE(SystemRemoteAccess().RasEnumConnectionsA(nullptr, &size, &count), ERROR_BUFFER_TOO_SMALL);
        QCOMPARE(size, uint32_t(3 * sizeof(RASCONNA)));
        QCOMPARE(count, 3u);
    }

    // The size must match exactly, so one byte either way is refused. The last row swaps the two
    // structures' sizes, catching a check against the wrong type.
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
        // The buffer has room for ten records and only one is needed, leaving the record size as
        // the sole reason to refuse.
        entries[0].dwSize = entrySize;
        uint32_t size = sizeof entries;
        uint32_t count = 0;
        QCOMPARE(SystemRemoteAccess().RasEnumConnectionsA(entries, &size, &count), ERROR_INVALID_SIZE);

        // A handle from a real poll ensures that the status call fails on the size and not on an
        // unknown handle.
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
        // One above the larger handle is unlisted whatever order they come in: handles 1 and 2
        // would give 3.
        for (HRASCONN handle : { 0u, std::max(poll.Handles[0], poll.Handles[1]) + 1 })
            QCOMPARE(StatusText(handle), QStringLiteral("gone"));
    }

    void kernelPppLink()
    {
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            QSKIP("Needs /dev/net/tun to make a TUN device pose as a PPP link.");
        // Declared before the devices so that it is destroyed after them. Links of the host stay
        // out of the namespace, which lets the test expect exactly "none".
        OwnNetworkNamespace isolated;
        if (!isolated.Error.isEmpty())
            QSKIP(qPrintable("The PPP links need a network namespace of their own: " + isolated.Error));
        qunsetenv("WIREWATCH_LINES");

        LinkEvents events;
        // Up and with carrier, but never given the PPP type, so it must stay out of every list
        // below.
        TunDevice other("wwtun0");
        other.BringUp();
        other.SetCarrier(1);
        TunDevice ppp("wwppp0");
        QCOMPARE(Summary(PollConnections()), QStringLiteral("none"));

        // Done before BringUp, since the kernel refuses to change a TUN device's link type while
        // it is up.
        ppp.SetLinkType(ARPHRD_PPP_TYPE);
        QCOMPARE(Summary(PollConnections()), QStringLiteral("wwppp0 (PPP): disconnected"));

        ppp.BringUp();
        ppp.SetCarrier(1);
        QCOMPARE(events.WaitFor("wwppp0 (PPP): connected"), QStringLiteral("wwppp0 (PPP): connected"));
        QCOMPARE(PollConnections().Handles, QList<HRASCONN> { ppp.Index() });
        // Kept from before the removal, so that the later status check asks about a link that did
        // exist.
        const HRASCONN handle = ppp.Index();

        ppp.SetCarrier(0);
        QCOMPARE(events.WaitFor("wwppp0 (PPP): disconnected"), QStringLiteral("wwppp0 (PPP): disconnected"));
        ppp.SetCarrier(1);
        QCOMPARE(events.WaitFor("wwppp0 (PPP): connected"), QStringLiteral("wwppp0 (PPP): connected"));

        ppp.Remove();
        QCOMPARE(StatusText(handle), QStringLiteral("gone"));
        QCOMPARE(Summary(PollConnections()), QStringLiteral("none"));
        // The devices record their errors instead of failing at once; joining both texts shows
        // whichever went wrong.
        QVERIFY2(other.Error.isEmpty() && ppp.Error.isEmpty(), qPrintable(other.Error + ppp.Error));
    }

    // Without a free descriptor the kernel cannot be asked: that is a shortage, never "no links".
    void kernelLinksWithoutDescriptors()
    {
        qunsetenv("WIREWATCH_LINES");
        // Shows that polling works beforehand, so the later error can be put down to the shortage.
        QCOMPARE(PollConnections().Result, 0u);
        Poll poll;
        {
            // The shortage lasts only for this block; the result is kept outside it and compared
            // once descriptors are available again.
            const DescriptorShortage shortage;
            QVERIFY(shortage.Lowered);
            poll = PollConnections();
        }
        QCOMPARE(poll.Result, ERROR_NOT_ENOUGH_MEMORY);
        // The failure must leave nothing behind: the next poll succeeds.
        QCOMPARE(PollConnections().Result, 0u);
    }
};

// Runs with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestRemoteAccess)
#include "tst_remoteaccess.moc"
