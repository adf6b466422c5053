#include "Programs.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

// The built server's start-up on a real X display: with settings it cannot load,
// its configuration dialog comes up before the main window, and the main window
// follows once the dialog's Close is clicked.
class TestServerStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void dialogComesBeforeTheMainWindow_data();
    void dialogComesBeforeTheMainWindow();

private:
    // xdotool on the test's display; its output, empty when it failed.
    QString XDoTool(const QStringList& arguments);
    // The program's mapped window with exactly that title, or empty.
    QString VisibleWindow(qint64 pid, const QString& title);

    QProcess Display;
    QString DisplayName;
};

void TestServerStartup::initTestCase()
{
    // The server picks a free display and writes its number to the pipe once
    // it accepts connections.
    Display.start("Xvfb", { "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24" });
    QVERIFY2(Display.waitForStarted(), "Xvfb cannot be started");
    QVERIFY(QTest::qWaitFor([&] { return Display.canReadLine() || Display.state() != QProcess::Running; }, 20000));
    const QByteArray number = Display.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), "Xvfb gave no display");
    DisplayName = ":" + QString::fromLatin1(number);
}

void TestServerStartup::cleanupTestCase()
{
    if (Display.state() == QProcess::Running) {
        Display.terminate();
        Display.waitForFinished(10000);
    }
}

QString TestServerStartup::XDoTool(const QStringList& arguments)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", DisplayName);
    tool.setProcessEnvironment(environment);
    tool.start("xdotool", arguments);
    if (!tool.waitForStarted())
        qFatal("xdotool cannot be started");
    tool.waitForFinished(10000);
    return tool.exitCode() == 0 ? QString::fromLatin1(tool.readAllStandardOutput()).trimmed() : QString();
}

QString TestServerStartup::VisibleWindow(qint64 pid, const QString& title)
{
    return XDoTool({ "search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name",
        "^" + QRegularExpression::escape(title) + "$" });
}

void TestServerStartup::dialogComesBeforeTheMainWindow_data()
{
    QTest::addColumn<QByteArray>("hive"); // empty: no settings file yet
    QTest::newRow("first start") << QByteArray();
    QTest::newRow("Port missing") << QByteArray("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n"
                                                "\"Restricted\"=dword:00000000\n\"Timer\"=dword:00000007\n");
}

void TestServerStartup::dialogComesBeforeTheMainWindow()
{
    QFETCH(QByteArray, hive);
    QTemporaryDir folder;
    if (!hive.isEmpty())
        ReplaceFile(HivePath(folder.path()), hive);
    ReplaceFile(folder.filePath("lines"), "modem dialing\n");

    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", DisplayName);
    environment.insert("XDG_RUNTIME_DIR", folder.path());
    environment.insert("WIREWATCH_REGISTRY", folder.path());
    environment.insert("WIREWATCH_LINES", folder.filePath("lines"));
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start(qEnvironmentVariable("WW_SERVER_BINARY"), {});
    QVERIFY2(server.waitForStarted(), "the server cannot be started");
    const qint64 pid = server.processId();
    const auto stop = qScopeGuard([&] {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(10000);
        }
    });

    QString dialog;
    QTRY_VERIFY_WITH_TIMEOUT(!(dialog = VisibleWindow(pid, "Configuration")).isEmpty(), 15000);
    QCOMPARE(VisibleWindow(pid, "Wirewatch server"), QString());

    // A real click on the dialog's Close button, where the design puts it.
    const QString geometry = XDoTool({ "getwindowgeometry", "--shell", dialog });
    const QRegularExpressionMatch where = QRegularExpression("X=(\\d+)\\s+Y=(\\d+)").match(geometry);
    QVERIFY2(where.hasMatch(), qPrintable(geometry));
    const int x = where.captured(1).toInt() + 104 + 83 / 2;
    const int y = where.captured(2).toInt() + 320 + 25 / 2;
    XDoTool({ "mousemove", QString::number(x), QString::number(y), "click", "1" });

    QTRY_VERIFY_WITH_TIMEOUT(!VisibleWindow(pid, "Wirewatch server").isEmpty(), 15000);
    QCOMPARE(VisibleWindow(pid, "Configuration"), QString());
    // Close stored the four values the dialog showed.
    QTRY_VERIFY(ReadFile(HivePath(folder.path())).contains("\"Port\"=dword:00001389"));

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestServerStartup)
#include "tst_serverstartup.moc"
