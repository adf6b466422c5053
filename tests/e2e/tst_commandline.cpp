#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The command line of both built programs, run as a person would type it on a
// machine without a display: --help and --version need none, and an unknown
// option is refused before anything else happens.
class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void options_data();
    void options();
};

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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(name);
    environment.insert("XDG_RUNTIME_DIR", folder.path());
    environment.insert("WIREWATCH_REGISTRY", folder.path());
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(
        qEnvironmentVariable(program == "WW_server" ? "WW_SERVER_BINARY" : "WW_CLIENT_BINARY"), arguments);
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
    } else {
        QCOMPARE(printed, output);
    }
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), errors);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
