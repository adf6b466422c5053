#include "Installed.h"
#include "Programs.h"
#include "ServiceProcess.h"
#include "TestClient.h"
#include "XDisplay.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>

// The programs and files as the install rules lay them out, checked with the
// tools a desktop, the manual and systemd use, and run from where they were
// installed.
class TestInstalled : public QObject
{
    Q_OBJECT
private slots:
    void desktopEntriesNameInstalledProgramsAndIcons_data();
    void desktopEntriesNameInstalledProgramsAndIcons();
    void metainfoNamesLicenceAndScreenshot_data();
    void metainfoNamesLicenceAndScreenshot();
    void programsHaveIconsOfTheirOwn();
    void trayIconsAreInTheTheme_data();
    void trayIconsAreInTheTheme();
    void trayGivesTheDesktopItsPictureByName();
    void validators_data();
    void validators();
    void systemdAcceptsTheUnit();
    void unitIsTightlySandboxed();
    void helpTopicOpensTheInstalledDocument();
    void serviceTellsWhatAPersonWouldSee();
    void serviceStartUp_data();
    void serviceStartUp();
    void serviceReloadsAsTheUnitSays();
};

namespace {

// The installed server with --service.
struct Service : ServiceProcess
{
    explicit Service(const QString& folder)
        : ServiceProcess(Installed("WW_BINDIR", "WW_server"), folder)
    {
    }
};

QString DesktopKey(const QString& path, const QString& key)
{
    const QStringList lines = QString::fromUtf8(ReadFile(path)).split('\n');
    for (const QString& line : lines)
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    return {};
}

} // namespace

void TestInstalled::desktopEntriesNameInstalledProgramsAndIcons_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("server menu entry") << Installed("WW_DATADIR", "applications/wirewatch-server.desktop");
    QTest::newRow("client menu entry") << Installed("WW_DATADIR", "applications/wirewatch-client.desktop");
    QTest::newRow("client autostart") << Installed("WW_AUTOSTARTDIR", "wirewatch-client.desktop");
}

void TestInstalled::desktopEntriesNameInstalledProgramsAndIcons()
{
    QFETCH(QString, entry);
    QVERIFY2(QFile::exists(entry), qPrintable(entry));

    const QFileInfo program(Installed("WW_BINDIR", DesktopKey(entry, "Exec")));
    QVERIFY2(program.isFile() && program.isExecutable(), qPrintable(program.filePath()));
    // A menu or autostart entry left behind by a removal does not try to start a missing program.
    QCOMPARE(DesktopKey(entry, "TryExec"), DesktopKey(entry, "Exec"));

    const QString icon = DesktopKey(entry, "Icon");
    const QString themed = Installed("WW_DATADIR", "icons/hicolor");
    QVERIFY(ReadFile(themed + "/scalable/apps/" + icon + ".svg").contains("<svg"));
    // The sizes that icon themes name; 48 x 48 is the least a theme must have.
    for (const int size : { 16, 22, 24, 32, 48, 64, 128, 256 }) {
        const QString path = QStringLiteral("%1/%2x%2/apps/%3.png").arg(themed).arg(size).arg(icon);
        QCOMPARE(QImage(path).size(), QSize(size, size));
    }
}

// The menu tells the two programs apart by their icons, at every size.
void TestInstalled::programsHaveIconsOfTheirOwn()
{
    for (const char* size :
        { "scalable", "16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256" }) {
        const QString icon
            = Installed("WW_DATADIR", QStringLiteral("icons/hicolor/%1/apps/wirewatch-%2")).arg(size)
            + (size == QLatin1String("scalable") ? ".svg" : ".png");
        const QByteArray server = ReadFile(icon.arg("server"));
        QVERIFY2(!server.isEmpty(), qPrintable(icon.arg("server")));
        QVERIFY2(server != ReadFile(icon.arg("client")), qPrintable(icon.arg("client")));
    }
}

void TestInstalled::metainfoNamesLicenceAndScreenshot_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("server") << "server";
    QTest::newRow("client") << "client";
}

// The screenshot that the metainfo describes is the picture in the package.
void TestInstalled::metainfoNamesLicenceAndScreenshot()
{
    QFETCH(QString, program);
    const QString metainfo
        = ReadFile(Installed("WW_DATADIR", QStringLiteral("metainfo/org.example.wirewatch.%1.metainfo.xml").arg(program)));
    QVERIFY(metainfo.contains("<project_license>MIT</project_license>"));
    const QRegularExpression image(
        QStringLiteral("<image type=\"source\" width=\"(\\d+)\" height=\"(\\d+)\">[^<]*/screenshots/%1\\.png</image>")
            .arg(program));
    const QRegularExpressionMatch match = image.match(metainfo);
    QVERIFY2(match.hasMatch(), qPrintable(metainfo));
    const QImage picture(Installed("WW_DATADIR", QStringLiteral("wirewatch/screenshots/%1.png").arg(program)));
    QCOMPARE(picture.size(), QSize(match.captured(1).toInt(), match.captured(2).toInt()));
}

// The names by which the client's tray icon and its desktop notifications ask the
// icon theme for their pictures.
void TestInstalled::trayIconsAreInTheTheme_data()
{
    QTest::addColumn<QString>("name");
    for (const char* name : { "wirewatch-open", "wirewatch-closed", "wirewatch-broken" })
        QTest::newRow(name) << QString(name);
}

void TestInstalled::trayIconsAreInTheTheme()
{
    QFETCH(QString, name);
    QVERIFY(ReadFile(Installed("WW_DATADIR", "icons/hicolor/scalable/status/" + name + ".svg")).contains("<svg"));
}

// The installed client on a desktop that shows StatusNotifierItems, with the
// installed icon theme: it names its picture, so the desktop draws it from the
// theme at its own size and density. Nobody listens at the port: broken.
void TestInstalled::trayGivesTheDesktopItsPictureByName()
{
    QTemporaryDir folder;
    ReplaceFile(HivePath(folder.path()), ClientSettings(FreePort()));
    XDisplay display(XDisplay::NoTray);
    StatusNotifierBus desktop;
    const QString watcherName = "org.kde.StatusNotifierWatcher";
    QDBusConnection bus
        = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "desktop");
    QTRY_VERIFY(bus.interface()->isServiceRegistered(watcherName));
    QDBusInterface watcher(watcherName, "/StatusNotifierWatcher", watcherName, bus);
    const QString host
        = QStringLiteral("org.kde.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid());
    QVERIFY(bus.registerService(host));
    QVERIFY(QDBusReply<void>(watcher.call("RegisterStatusNotifierHost", host)).isValid());

    QProcessEnvironment environment = BareEnvironment(folder.path());
    for (const char* name : { "DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS" })
        environment.insert(name, qEnvironmentVariable(name));
    // The hicolor theme's index from its package, without what other packages put
    // beside it while the client runs.
    const QString index = folder.filePath("share/icons/hicolor/index.theme");
    QVERIFY(QDir().mkpath(QFileInfo(index).path()));
    QVERIFY(QFile::copy("/usr/share/icons/hicolor/index.theme", index));
    environment.insert("XDG_DATA_DIRS", Installed("WW_DATADIR") + ":" + folder.filePath("share"));
    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(Installed("WW_BINDIR", "WW_client"), {});
    QVERIFY2(client.waitForStarted(), qPrintable(client.errorString()));
    // What the desktop learns of the item, or why it learns nothing.
    const auto iconName = [&] {
        const QStringList items = watcher.property("RegisteredStatusNotifierItems").toStringList();
        if (items.isEmpty())
            return QStringLiteral("no item");
        // A bus name alone stands for the item at the usual path.
        const QString item = items.first().contains('/') ? items.first() : items.first() + "/StatusNotifierItem";
        const qsizetype slash = item.indexOf('/');
        QDBusInterface properties(item.left(slash), item.mid(slash), "org.freedesktop.DBus.Properties", bus);
        const QDBusReply<QDBusVariant> name = properties.call("Get", "org.kde.StatusNotifierItem", "IconName");
        return name.isValid() ? name.value().variant().toString() : name.error().message();
    };
    // A sanitizer build of the client, in a suite that loads every core, takes its time.
    QTRY_COMPARE_WITH_TIMEOUT(iconName(), QString("wirewatch-broken"), 60000);

    client.terminate();
    QVERIFY(client.waitForFinished(10000));
    QCOMPARE(client.exitCode(), 0);
}

void TestInstalled::validators_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    // The manual's formatter writes the page itself to standard output; only
    // its standard error tells of problems.
    QTest::addColumn<bool>("outputIsThePage");

    for (const char* entry :
        { "applications/wirewatch-server.desktop", "applications/wirewatch-client.desktop" })
        QTest::addRow("desktop-file-validate %s", entry)
            << "desktop-file-validate" << QStringList { Installed("WW_DATADIR", entry) } << false;
    QTest::newRow("desktop-file-validate autostart")
        << "desktop-file-validate" << QStringList { Installed("WW_AUTOSTARTDIR", "wirewatch-client.desktop") }
        << false;
    for (const char* program : { "server", "client" })
        QTest::addRow("appstreamcli %s", program)
            << "appstreamcli"
            << QStringList { "validate", "--no-net", "--pedantic",
                   Installed("WW_DATADIR",
                       QStringLiteral("metainfo/org.example.wirewatch.%1.metainfo.xml").arg(program)) }
            << false;
    for (const char* page : { "WW_server.1.gz", "WW_client.1.gz" })
        QTest::addRow("man %s", page) << "man"
                                      << QStringList { "--warnings", "-E", "UTF-8", "-l",
                                             Installed("WW_MANDIR", QStringLiteral("man1/") + page) }
                                      << true;
}

void TestInstalled::validators()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(bool, outputIsThePage);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MANWIDTH", "80");
    const ToolRun run = RunTool(tool, arguments, environment);
    QVERIFY2(run.Started, qPrintable(tool + ": " + run.Errors));
    const QString remarks = outputIsThePage ? run.Errors : run.Output + run.Errors;
    QCOMPARE(run.ExitCode, 0);
    // appstreamcli ends a clean run with one line that says so.
    const QRegularExpression problem(QStringLiteral("^[EWI]: |warning|error|hint"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    QVERIFY2(!problem.match(remarks).hasMatch(), qPrintable(remarks));
    if (outputIsThePage)
        QVERIFY2(run.Errors.isEmpty(), qPrintable(run.Errors));
}

// systemd-analyze checks the unit against a root of its own: the installed files
// with the machine's own units beside them, so that the programs the unit names
// are those that were installed and no running systemd is needed.
void TestInstalled::systemdAcceptsTheUnit()
{
    QTemporaryDir root;
    const QString units = "/usr/lib/systemd/system";
    for (const QStringList& copy :
        { QStringList { "-a", qEnvironmentVariable("WW_INSTALL_ROOT") + "/.", root.path() },
            QStringList { "-a", "--parents", units, "/usr/bin/cp", "/usr/bin/kill", root.path() } }) {
        const ToolRun run = RunTool("cp", copy);
        QVERIFY2(run.Started && run.ExitCode == 0, qPrintable(run.Errors));
    }
    QVERIFY(QFile::link("usr/bin", root.filePath("bin")));
    // The installed unit wins over one of the machine that has the same name.
    QFile::remove(root.path() + units + "/wirewatch-server.service");
    QVERIFY(QFile::copy(Installed("WW_UNITDIR", "wirewatch-server.service"),
        root.path() + units + "/wirewatch-server.service"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MANPATH", root.filePath("usr/share/man"));
    const ToolRun run = RunTool(
        "systemd-analyze", { "--root=" + root.path(), "verify", "wirewatch-server.service" }, environment);
    QVERIFY2(run.Started, qPrintable(run.Errors));
    QCOMPARE(run.ExitCode, 0);
    QVERIFY2(run.Output.isEmpty() && run.Errors.isEmpty(), qPrintable(run.Output + run.Errors));
}

// What systemd's own rating counts against the unit; 3.0 before the system call
// filter, the private user namespace and the rest of the tightening.
void TestInstalled::unitIsTightlySandboxed()
{
    const ToolRun run = RunTool("systemd-analyze",
        { "security", "--offline=yes", "--no-pager", Installed("WW_UNITDIR", "wirewatch-server.service") });
    QVERIFY2(run.Started, qPrintable(run.Errors));
    const QRegularExpressionMatch level
        = QRegularExpression("Overall exposure level for wirewatch-server\\.service: (\\d+\\.\\d)").match(run.Output);
    QVERIFY2(level.hasMatch(), qPrintable(run.Output + run.Errors));
    QVERIFY2(level.captured(1).toDouble() <= 1.5, qPrintable(run.Output));
}

// The installed client, on a virtual X display, opens its settings dialog by
// itself (no settings yet); F1 there asks the desktop for the help topic, which
// a stand-in for xdg-open records.
void TestInstalled::helpTopicOpensTheInstalledDocument()
{
    QTemporaryDir folder;
    QProcess display;
    display.start("Xvfb", { "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24" });
    QVERIFY2(display.waitForStarted(), qPrintable("Xvfb: " + display.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(display.canReadLine() || display.state() == QProcess::NotRunning, 10000);
    const QString number = QString::fromLatin1(display.readLine()).trimmed();
    QVERIFY2(!number.isEmpty(), "Xvfb gave no display");

    const QString opener = folder.filePath("bin/xdg-open");
    QDir().mkpath(folder.filePath("bin"));
    ReplaceFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.opened\"\n");
    QFile::setPermissions(opener, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcessEnvironment environment = BareEnvironment(folder.path());
    environment.insert("DISPLAY", ":" + number);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("PATH", folder.filePath("bin") + ":" + environment.value("PATH"));
    QProcess client;
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(Installed("WW_BINDIR", "WW_client"), {});
    QVERIFY2(client.waitForStarted(), qPrintable(client.errorString()));

    const ToolRun key = RunTool("xdotool",
        { "search", "--sync", "--onlyvisible", "--name", "^Config$", "windowfocus", "--sync", "key", "F1" },
        environment, 20000);
    QVERIFY2(key.Started, qPrintable("xdotool: " + key.Errors));
    QVERIFY2(key.Finished && key.ExitCode == 0, qPrintable(key.Output + key.Errors));
    QTRY_VERIFY_WITH_TIMEOUT(!ReadFile(opener + ".opened").isEmpty(), 10000);

    QUrl expected = QUrl::fromLocalFile(Installed("WW_DATADIR", "wirewatch/Wirewatch.html"));
    expected.setFragment("topic-50");
    QCOMPARE(QUrl(QString::fromLocal8Bit(ReadFile(opener + ".opened")).trimmed()), expected);

    client.terminate();
    QVERIFY(client.waitForFinished(10000));
    QCOMPARE(client.exitCode(), 0);
    display.terminate();
    display.waitForFinished(10000);
}

// Restricted to 127.0.0.2: a client from there is served and listed, one from
// 127.0.0.1 is refused; the line opens; SIGTERM ends the service cleanly.
void TestInstalled::serviceTellsWhatAPersonWouldSee()
{
    QTemporaryDir folder;
    const uint16_t port = FreePort();
    ReplaceFile(HivePath(folder.path()), ServerSettings(port, "dword:00000001", "127.0.0.2"));
    ReplaceFile(folder.filePath("lines"), "modem dialing\n");
    Service service(folder.path());
    QVERIFY2(service.Process.waitForStarted(), qPrintable(service.Process.errorString()));

    auto served = ConnectedClient(port, "127.0.0.2");
    QVERIFY(served);
    QTRY_VERIFY_WITH_TIMEOUT(served->Received().startsWith("Lines closed"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(service.HasLine("<6>Client listed: 127\\.0\\.0\\.2"), 10000);

    TestClient refused(port, "127.0.0.1");
    QTRY_VERIFY_WITH_TIMEOUT(refused.ClosedByServer(), 10000);
    QCOMPARE(refused.Received(), QByteArray());
    // The time comes first, in the regional long format.
    QTRY_VERIFY_WITH_TIMEOUT(
        service.HasLine("<4>\\S.* - Closing {11}127\\.0\\.0\\.1 because of restrictions\\."), 10000);

    QTRY_VERIFY_WITH_TIMEOUT(service.HasLine("<6>Lines closed"), 10000);
    ReplaceFile(folder.filePath("lines"), "modem connected\n");
    QTRY_VERIFY_WITH_TIMEOUT(served->Received().endsWith("Lines open"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(service.HasLine("<6>Lines open"), 10000);

    served->Close();
    QTRY_VERIFY_WITH_TIMEOUT(service.HasLine("<6>Client unlisted: 127\\.0\\.0\\.2"), 10000);
    QCOMPARE(service.Stop(), 0);
    // Everything it wrote is a line the journal can file by priority.
    for (const QString& line : service.Lines())
        QVERIFY2(QRegularExpression("^<[346]>").match(line).hasMatch(), qPrintable(line));
}

void TestInstalled::serviceStartUp_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");

    const QString missing
        = "<3>Settings could not be loaded from %1 \\(it and its folder must be writable\\): the key "
          "\\[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\BRAMBLE\\\\Wirewatch\\\\Server\\] needs the values "
          "\"Restricted\" .*\"Clients\" .*\"Timer\" .*\"Port\" .*";
    QTest::newRow("no settings file") << "none" << 78 << missing;
    QTest::newRow("no port") << "no port" << 78 << missing;
    QTest::newRow("a line of the key unreadable")
        << "unreadable line" << 78 << missing + " Cannot read %1, line 6: the value's data cannot be read\\.";
    QTest::newRow("edited by hand") << "edited by hand" << 0 << "<6>Lines closed";
    // The system's text, the port and who may hold it.
    QTest::newRow("port taken") << "port taken" << 0
                                << "<3>Wirewatch Server: .+\\. Another Wirewatch server, or the "
                                   "service, may hold port %1\\. Trying again every 5 seconds\\.";
    QTest::newRow("installed example") << "installed example" << 0 << "<6>Client listed: 127\\.0\\.0\\.1";
}

void TestInstalled::serviceStartUp()
{
    QFETCH(QString, settings);
    QFETCH(int, exitCode);
    QFETCH(QString, line);

    QTemporaryDir folder;
    const uint16_t port = FreePort();
    ReplaceFile(folder.filePath("lines"), "modem dialing\n");
    std::unique_ptr<TakenPort> taken;
    if (settings == "no port") {
        ReplaceFile(HivePath(folder.path()),
            ServerSettings(port).replace("\"Port\"", "\"Other\""));
    } else if (settings == "unreadable line") {
        ReplaceFile(
            HivePath(folder.path()), ServerSettings(port).replace("\"Timer\"=dword:", "\"Timer\"=dwrd:"));
    } else if (settings == "edited by hand") {
        ReplaceFile(HivePath(folder.path()),
            ServerSettings(port).replace("\"Port\"=dword:", "\t\"Port\" = DWORD:").replace("\n", " \n"));
    } else if (settings == "port taken") {
        taken = std::make_unique<TakenPort>();
        QVERIFY(taken->Port);
        ReplaceFile(HivePath(folder.path()), ServerSettings(taken->Port));
        line = line.arg(taken->Port);
    } else if (settings == "installed example") {
        // The shipped file as it is, but on a port of the test's own.
        QByteArray example = ReadFile(Installed("WW_SERVICE_SETTINGS"));
        QVERIFY(example.contains("\"Port\"=dword:00001389"));
        ReplaceFile(HivePath(folder.path()),
            example.replace("\"Port\"=dword:00001389", "\"Port\"=" + DwordText(port)));
    }

    Service service(folder.path());
    QVERIFY2(service.Process.waitForStarted(), qPrintable(service.Process.errorString()));
    std::unique_ptr<TestClient> client;
    if (settings == "installed example") {
        client = ConnectedClient(port, "127.0.0.1");
        QVERIFY(client);
        QTRY_COMPARE_WITH_TIMEOUT(client->Received(), QByteArray("Lines closed"), 10000);
    }
    const QString pattern
        = line.contains("%1") ? line.arg(QRegularExpression::escape(HivePath(folder.path()))) : line;
    QTRY_VERIFY2_WITH_TIMEOUT(service.HasLine(pattern), qPrintable(service.Lines().join('\n')), 10000);

    if (exitCode == 78) {
        QTRY_COMPARE_WITH_TIMEOUT(service.Process.state(), QProcess::NotRunning, 10000);
        QCOMPARE(service.Process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.Process.exitCode(), 78);
    } else {
        QCOMPARE(service.Process.state(), QProcess::Running);
        QCOMPARE(service.Stop(), exitCode);
    }
}

namespace {

// The unit's command lines of one kind, with the machine-wide settings file, the
// runtime folder and the main process's id as the test has them.
QList<QStringList> UnitCommands(const QString& kind, const QString& settings, const QString& runtime, qint64 pid)
{
    QList<QStringList> commands;
    for (const QString& line : QString::fromUtf8(ReadFile(Installed("WW_UNITDIR", "wirewatch-server.service"))).split('\n')) {
        if (!line.startsWith(kind + '='))
            continue;
        QString command = line.mid(kind.size() + 1);
        command.replace(qEnvironmentVariable("WW_SERVICE_SETTINGS"), settings)
            .replace("%t/wirewatch-server", runtime)
            .replace("$MAINPID", QString::number(pid));
        commands.append(command.split(' ', Qt::SkipEmptyParts));
    }
    return commands;
}

bool RunCommands(const QList<QStringList>& commands)
{
    for (const QStringList& command : commands) {
        const ToolRun run = RunTool(command.first(), command.mid(1));
        if (!run.Started || run.ExitCode != 0) {
            qWarning("%s: %s", qPrintable(command.join(' ')), qPrintable(run.Errors));
            return false;
        }
    }
    return true;
}

} // namespace

// Start and reload run the unit's own commands against the installed server: an
// edit of the machine-wide file reaches the running service with a reload, and
// the service then listens at the new port and serves as it says.
void TestInstalled::serviceReloadsAsTheUnitSays()
{
    QTemporaryDir machine, runtime;
    const QString settings = machine.filePath("HKEY_LOCAL_MACHINE.reg");
    const uint16_t port = FreePort();
    ReplaceFile(settings, ServerSettings(port));
    ReplaceFile(runtime.filePath("lines"), "modem dialing\n");
    const QList<QStringList> startPre = UnitCommands("ExecStartPre", settings, runtime.path(), 0);
    QCOMPARE(startPre.size(), 1);
    QVERIFY(RunCommands(startPre));

    Service service(runtime.path());
    QVERIFY2(service.Process.waitForStarted(), qPrintable(service.Process.errorString()));
    // Connected after the first poll, the client hears each status once.
    QTRY_VERIFY_WITH_TIMEOUT(service.HasLine("<6>Lines closed"), 10000);
    auto before = ConnectedClient(port, "127.0.0.1");
    QVERIFY(before);
    QTRY_VERIFY_WITH_TIMEOUT(before->Received() == "Lines closed", 10000);

    uint16_t newPort = FreePort();
    while (newPort == port)
        newPort = FreePort();
    ReplaceFile(settings, ServerSettings(newPort, "dword:00000001", "127.0.0.2"));
    const QList<QStringList> reload = UnitCommands("ExecReload", settings, runtime.path(), service.Process.processId());
    // The copy comes first, so that the server reads the edited file.
    QCOMPARE(reload.size(), 2);
    QCOMPARE(reload.first(), startPre.first());
    QVERIFY(RunCommands(reload));

    QTRY_VERIFY2_WITH_TIMEOUT(service.HasLine(QStringLiteral("<6>Settings reloaded: clients restricted; permitted "
                                                             "clients 127\\.0\\.0\\.2; port %1").arg(newPort)),
        qPrintable(service.Lines().join('\n')), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(service.HasLine(QStringLiteral("<6>Listening on port %1").arg(newPort)), 10000);
    auto served = ConnectedClient(newPort, "127.0.0.2");
    QVERIFY(served);
    QTRY_COMPARE_WITH_TIMEOUT(served->Received(), QByteArray("Lines closed"), 10000);
    // A client of the old port stays connected and hears of the line.
    ReplaceFile(runtime.filePath("lines"), "modem connected\n");
    QTRY_COMPARE_WITH_TIMEOUT(before->Received(), QByteArray("Lines closedLines open"), 10000);
    QCOMPARE(service.Stop(), 0);
}

QTEST_GUILESS_MAIN(TestInstalled)
#include "tst_installed.moc"
