#include "CommandLineClient.h"
#include "Programs.h"
#include "TestClient.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The command line of both built programs, run as a person would type it on a
// machine without a display: --help and --version need none, and an unknown
// option is refused before anything else happens. Qt's own options go to Qt,
// as in any Qt program, and a display that cannot be opened is said in one line.
class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void qtOptionsGoToQt_data();
    void qtOptionsGoToQt();
    void noDisplay_data();
    void noDisplay();
};

namespace {

QString Binary(const QString& program)
{
    return qEnvironmentVariable(program == "WW_server" ? "WW_SERVER_BINARY" : "WW_CLIENT_BINARY");
}

// The program as typed in a terminal without a display, with its files in the folder.
QProcessEnvironment WithoutDisplay(const QString& folder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(name);
    environment.insert("XDG_RUNTIME_DIR", folder);
    environment.insert("WIREWATCH_REGISTRY", folder);
    return environment;
}

} // namespace

void TestCommandLine::options_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errors");

    const QString version = QStringLiteral(" " WIREWATCH_VERSION "\n");
    // The client's server argument belongs to its --status and --watch modes.
    const struct {
        QString Program;
        QString Usage;
        QString StrayError;
    } programs[] = {
        { "WW_server", "Usage: WW_server [options]\n", "Unexpected argument 'stray'." },
        { "WW_client", "Usage: WW_client [options] [HOST[:PORT]]\n",
            "A server is given only with --status or --watch." },
    };
    for (const auto& [program, usage, strayError] : programs) {
        const QString hint = QStringLiteral("Try '%1 --help' for more information.\n").arg(program);
        QTest::addRow("%s --version", qPrintable(program))
            << program << QStringList { "--version" } << 0 << program + version << QString();
        QTest::addRow("%s -v", qPrintable(program))
            << program << QStringList { "-v" } << 0 << program + version << QString();
        QTest::addRow("%s --help", qPrintable(program))
            << program << QStringList { "--help" } << 0
            << usage << QString();
        QTest::addRow("%s --frobnicate", qPrintable(program))
            << program << QStringList { "--frobnicate" } << 2 << QString()
            << program + ": Unknown option 'frobnicate'.\n" + hint;
        QTest::addRow("%s stray argument", qPrintable(program))
            << program << QStringList { "stray" } << 2 << QString()
            << program + ": " + strayError + "\n" + hint;
        // Qt's options are whole words: a longer one is not Qt's, and one without its value is refused.
        QTest::addRow("%s -sessionx", qPrintable(program))
            << program << QStringList { "-sessionx" } << 2 << QString()
            << program + ": Unknown option 'sessionx'.\n" + hint;
        QTest::addRow("%s -session without a name", qPrintable(program))
            << program << QStringList { "-session" } << 2 << QString()
            << program + ": Missing value after '-session'.\n" + hint;
    }
}

void TestCommandLine::options()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errors);

    QTemporaryDir folder;
    QProcess process;
    process.setProcessEnvironment(WithoutDisplay(folder.path()));
    process.start(Binary(program), arguments);
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString printed = QString::fromLocal8Bit(process.readAllStandardOutput());
    // The help's usage line comes first; the rest is Qt's list of options.
    if (arguments.first() == "--help") {
        QVERIFY2(printed.startsWith(output), qPrintable(printed));
        QVERIFY(printed.contains("--version"));
        QCOMPARE(printed.contains("--service"), program == "WW_server");
        // Where the help names the exit code of a bad command line, it is the one such a line gets.
        const QRegularExpressionMatch named = QRegularExpression("(\\d)[^,.:]* bad command line").match(printed);
        QCOMPARE(named.hasMatch(), program == "WW_client");
        if (named.hasMatch())
            QCOMPARE(named.captured(1).toInt(), 2);
    } else {
        QCOMPARE(printed, output);
    }
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), errors);
}

void TestCommandLine::qtOptionsGoToQt_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("options");

    // As a session manager restarts a program, and as people start Qt programs.
    const QList<QPair<const char*, QStringList>> options {
        { "-session", { "-session", "10d2c9a4e5f6000171234567890000000001" } },
        { "--session", { "--session", "x" } },
        { "-style", { "-style", "fusion" } },
        { "-style=", { "-style=fusion" } },
        { "-display and -name", { "-display", ":0", "-name", "wirewatch" } },
        { "-reverse", { "-reverse" } },
        { "-qwindowgeometry", { "-qwindowgeometry", "200x100+10+10" } },
    };
    for (const QString program : { "WW_server", "WW_client" }) {
        for (const auto& [name, arguments] : options)
            QTest::addRow("%s %s", qPrintable(program), name) << program << arguments;
    }
}

// The program takes the options and runs: the server serves, the client connects.
// The platform, too, comes from the command line alone.
void TestCommandLine::qtOptionsGoToQt()
{
    QFETCH(QString, program);
    QFETCH(QStringList, options);

    QTemporaryDir folder;
    TestServer server;
    const uint16_t port = program == "WW_server" ? FreePort() : server.Port;
    ReplaceFile(HivePath(folder.path()),
        program == "WW_server" ? ServerSettings(port)
                               : "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n"
                                 "\"Host\"=\"127.0.0.1\"\n\"Port\"="
                + DwordText(port) + "\n");
    ReplaceFile(folder.filePath("lines"), "modem dialing\n");

    QProcess process;
    QProcessEnvironment environment = WithoutDisplay(folder.path());
    environment.insert("WIREWATCH_LINES", folder.filePath("lines"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(Binary(program), options + QStringList { "-platform", "offscreen" });
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    if (program == "WW_server")
        QVERIFY(QTest::qWaitFor([&] { return TestClient(port).Connected; }, 10000));
    else
        QVERIFY(Accepted(server, 10000));

    QVERIFY(SendSignal(process, SIGTERM));
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void TestCommandLine::noDisplay_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("display"); // empty: DISPLAY not set
    QTest::addColumn<QString>("said");

    // A display number with no X server behind it.
    int unused = 4000;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused))
        || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(unused)))
        ++unused;
    const QString nobody = ":" + QString::number(unused);
    const struct {
        const char* Program;
        QString Hint;
    } programs[] = {
        { "WW_server", "; without a display run it with --service." },
        { "WW_client", "; for the status without a display use --status or --watch." },
    };
    for (const auto& [program, hint] : programs) {
        QTest::addRow("%s without DISPLAY", program)
            << program << QString() << QStringLiteral("%1: cannot open the display (DISPLAY is not set)%2\n").arg(program, hint);
        QTest::addRow("%s with no X server", program)
            << program << nobody << QStringLiteral("%1: cannot open the display '%2'%3\n").arg(program, nobody, hint);
    }
}

// Said in one line, with the way to run without a display, and the documented exit code.
void TestCommandLine::noDisplay()
{
    QFETCH(QString, program);
    QFETCH(QString, display);
    QFETCH(QString, said);

    QTemporaryDir folder;
    QProcessEnvironment environment = WithoutDisplay(folder.path());
    if (!display.isEmpty())
        environment.insert("DISPLAY", display);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(Binary(program), {});
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 69);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), said);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
