#include "CommandLineClient.h"
#include "Programs.h"
#include "XDisplay.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>

// The built client, in the tray and in its command-line modes, against a server
// that sends a gigabyte of status messages back to back as fast as the client
// takes them: its memory stays where it was, and the tray's menu still opens.
class TestFloodingServer : public QObject
{
    Q_OBJECT
private slots:
    void clientWithstandsTheFlood_data();
    void clientWithstandsTheFlood();
};

namespace {

enum class Mode { Tray, Watch, Status };

constexpr qint64 FloodBytes = qint64(1) << 30;
// Resident memory may grow this much above where it stood before the flood.
constexpr qint64 GrowthLimitKiB = 8 << 10;

// The process's resident memory in KiB; 0 once it has gone.
qint64 ResidentKiB(qint64 pid)
{
    const QByteArray status = ReadFile(QStringLiteral("/proc/%1/status").arg(pid));
    const QRegularExpressionMatch found = QRegularExpression("VmRSS:\\s*(\\d+) kB").match(QString::fromLatin1(status));
    return found.hasMatch() ? found.captured(1).toLongLong() : 0;
}

// The highest resident memory of the process while the test waits. A process
// that outgrows the limit is killed at once: a client that keeps what it reads
// would take the machine's memory within seconds.
class MemoryWatch
{
public:
    MemoryWatch(QProcess& process, qint64 limitKiB)
    {
        Sample.callOnTimeout([this, &process, limitKiB] {
            PeakKiB = std::max(PeakKiB, ResidentKiB(process.processId()));
            if (PeakKiB > limitKiB)
                [[maybe_unused]] bool killed = SendSignal(process, SIGKILL);
        });
        Sample.start(5);
    }
    qint64 PeakKiB = 0;

private:
    QTimer Sample;
};

// The client's mapped windows: its tray icon, and its menu while that is up.
QStringList VisibleWindows(qint64 pid)
{
    return XDisplay::Output("xdotool", { "search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "" })
        .split('\n', Qt::SkipEmptyParts);
}

// Right-clicks the tray icon, the one window the tray client shows, until its
// menu is up, then closes the menu. The tray may still be embedding the icon
// at the first click.
bool MenuOpens(qint64 pid)
{
    // The tray may still replace the icon's window while it embeds it: each
    // attempt finds the one window again and clicks its middle.
    for (int attempt = 0; attempt < 10; ++attempt) {
        QStringList windows;
        QRegularExpressionMatch size;
        if (!QTest::qWaitFor(
                [&] {
                    if ((windows = VisibleWindows(pid)).size() != 1)
                        return false;
                    const QString geometry
                        = XDisplay::Output("xdotool", { "getwindowgeometry", "--shell", windows.first() });
                    size = QRegularExpression("WIDTH=(\\d+)\\s+HEIGHT=(\\d+)").match(geometry);
                    return size.hasMatch();
                },
                20000))
            return false;
        const QStringList centre
            = { QString::number(size.captured(1).toInt() / 2), QString::number(size.captured(2).toInt() / 2) };
        XDisplay::Run("xdotool", QStringList { "mousemove", "--window", windows.first() } + centre + QStringList { "click", "3" });
        if (QTest::qWaitFor([&] { return VisibleWindows(pid).size() == 2; }, 2000)) {
            XDisplay::Run("xdotool", { "key", "Escape" });
            return QTest::qWaitFor([&] { return VisibleWindows(pid).size() == 1; }, 5000);
        }
    }
    return false;
}

} // namespace

Q_DECLARE_METATYPE(Mode)

void TestFloodingServer::clientWithstandsTheFlood_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::newRow("tray") << Mode::Tray;
    QTest::newRow("--watch") << Mode::Watch;
    QTest::newRow("--status") << Mode::Status;
}

void TestFloodingServer::clientWithstandsTheFlood()
{
    QFETCH(Mode, mode);
    TestServer server;
    QTemporaryDir folder;
    ReplaceFile(HivePath(folder.path()), ClientSettings(server.Port));
    QProcess client;
    const auto stop = qScopeGuard([&] {
        client.kill();
        client.waitForFinished(10000);
    });
    const QString binary = qEnvironmentVariable("WW_CLIENT_BINARY");
    switch (mode) {
    case Mode::Tray:
        QVERIFY(StartProgram(client, binary, folder.path(), {}, {}, QProcess::ForwardedChannels, "xcb"));
        break;
    case Mode::Watch:
        QVERIFY(StartCommandLineClient(client, { "--watch" }, folder.path()));
        break;
    case Mode::Status:
        QVERIFY(StartCommandLineClient(client, { "--status" }, folder.path()));
        break;
    }
    QVERIFY(Accepted(server, 10000));
    // What showing the menu costs once is in the client before the flood.
    if (mode == Mode::Tray)
        QVERIFY2(MenuOpens(client.processId()), "the menu opens before the flood");

    const qint64 startKiB = ResidentKiB(client.processId());
    QVERIFY(startKiB > 0);
    MemoryWatch memory(client, startKiB + GrowthLimitKiB);
    server.Flood(FloodBytes, "Lines open");
    const auto figures = [&] {
        return QStringLiteral("resident memory %1 KiB before the flood, %2 KiB at most during it; %3 bytes sent")
            .arg(startKiB)
            .arg(memory.PeakKiB)
            .arg(qint64(server.Flooded))
            .toLatin1();
    };

    switch (mode) {
    case Mode::Tray:
        QVERIFY2(MenuOpens(client.processId()), ("the menu opens while the flood goes on; " + figures()).constData());
        break;
    case Mode::Watch:
        break;
    case Mode::Status:
        // The first read is too long to be a status message.
        QVERIFY(Ended(client, 60000));
        QCOMPARE(client.exitCode(), 2);
        QVERIFY2(client.readAllStandardError().contains("Neither status message: \"Lines openLines open"), figures().constData());
        break;
    }
    QVERIFY2(QTest::qWaitFor([&] { return !server.Flooding; }, 240000), figures().constData());
    QVERIFY2(memory.PeakKiB <= startKiB + GrowthLimitKiB, figures().constData());
    qInfo("%s", figures().constData());
    if (mode == Mode::Status)
        return;
    QCOMPARE(server.Flooded, FloodBytes);

    // Once the flood is read, the next status message is a read of its own.
    if (mode == Mode::Watch) {
        QTRY_VERIFY_WITH_TIMEOUT(server.PeerHasReadAll(), 20000);
        server.Send("Lines closed");
        OutputLines lines(client);
        QTRY_COMPARE(lines(), QStringList { "Lines closed" });
    }
}

int main(int argc, char** argv)
{
    // Under a sanitizer the client would keep freed memory and stack frames
    // aside on purpose; what the client itself keeps is what counts here.
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":quarantine_size_mb=0:detect_stack_use_after_return=0");
    XDisplay display;
    QCoreApplication app(argc, argv);
    TestFloodingServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_floodingserver.moc"
