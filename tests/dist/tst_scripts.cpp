/*
 * Tests the installed files that shells and status bars use, by running them against the installed
 * programs. The completion test asks bash for its offers and compares them with the options in the
 * program's help. The examples test takes the command out of the waybar and i3blocks examples,
 * points it at a test server and checks the first line of JSON it prints. Files that cannot be
 * read turn into empty strings, which the checks that follow reject.
 */
#include "CommandLineClient.h"
#include "Installed.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

// What the packages give scripts and status bars, as installed: the bash
// completion, and the examples, run as the status bar would run them.
class TestScripts : public QObject
{
    Q_OBJECT
private slots:
    void completionOffersEveryOption_data();
    void completionOffersEveryOption();
    void examplesRunAsTheBarRunsThem_data();
    void examplesRunAsTheBarRunsThem();
};

namespace {

QString ReadText(const QString& path)
{
    QFile file(path);
    // For a missing waybar example, this gives an empty command, and the test of that row then
    // fails on its number of arguments.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString Example(const QString& name)
{
    return Installed("WW_DATADIR", "doc/wirewatch-client/examples/" + name);
}

} // namespace

void TestScripts::completionOffersEveryOption_data()
{
    QTest::addColumn<QString>("program");
    // The one name serves for the binary, for the completion's file and, with an underscore before
    // it, for the function that it defines.
    QTest::newRow("server") << "WW_server";
    QTest::newRow("client") << "WW_client";
}

// The completion offers the long options that the installed program's help lists, no more, no fewer.
void TestScripts::completionOffersEveryOption()
{
    QFETCH(QString, program);

    const ToolRun help = RunTool(Installed("WW_BINDIR", program), { "--help" });
    QCOMPARE(help.ExitCode, 0);
    QSet<QString> listed;
    // From "  -h, --help  Shows this" it captures --help; the short form may be missing. Options
    // mentioned later in a line are not taken, since the match starts at the line's beginning.
    const QRegularExpression option(QStringLiteral("^\\s+(?:-\\w, )?(--[\\w-]+)"), QRegularExpression::MultilineOption);
    for (auto match = option.globalMatch(help.Output); match.hasNext();)
        listed.insert(match.next().captured(1));
    // Without this, help in another layout would give an empty set, and an empty completion would
    // equal it.
    QVERIFY2(listed.size() > 3, qPrintable(help.Output));

    // This plays the part of bash after "WW_server --" and a Tab: COMP_WORDS holds the words,
    // COMP_CWORD the index of the one being completed. The && chain turns any failed step into a
    // failed exit code.
    const QString script = QStringLiteral(
        "source \"$1\" && COMP_WORDS=(\"$2\" --) && COMP_CWORD=1 && \"_$2\" && printf '%s\\n' \"${COMPREPLY[@]}\"");
    const ToolRun completion = RunTool("bash",
        { "-c", script, "bash", Installed("WW_DATADIR", "bash-completion/completions/" + program), program });
    QVERIFY2(completion.ExitCode == 0 && completion.Errors.isEmpty(), qPrintable(completion.Errors));
    const QStringList offered = completion.Output.split('\n', Qt::SkipEmptyParts);
    // As sets, so neither order nor repetition matters.
    QCOMPARE(QSet<QString>(offered.begin(), offered.end()), listed);
}

void TestScripts::examplesRunAsTheBarRunsThem_data()
{
    QTest::addColumn<QString>("command");
    // The keys of the first line that the bar reads.
    QTest::addColumn<QStringList>("keys");
    // The value of alt that waybar must find among its format-icons, or none.
    QTest::addColumn<QStringList>("icons");

    const QJsonObject waybar
        = QJsonDocument::fromJson(ReadText(Example("waybar-module.json")).toUtf8()).object()["custom/wirewatch"].toObject();
    QTest::newRow("waybar") << waybar["exec"].toString() << QStringList { "text", "alt", "class", "tooltip" }
                            << waybar["format-icons"].toObject().keys();

    const QString i3blocks = ReadText(Example("i3blocks.conf"));
    // Without format=json i3blocks would show the object itself.
    QVERIFY(i3blocks.contains(QRegularExpression("^format=json$", QRegularExpression::MultilineOption)));
    QTest::newRow("i3blocks") << QRegularExpression("^command=(.*)$", QRegularExpression::MultilineOption)
                                     .match(i3blocks)
                                     .captured(1)
                              << QStringList { "full_text", "color" } << QStringList();
}

void TestScripts::examplesRunAsTheBarRunsThem()
{
    QFETCH(QString, command);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, icons);

    // The example's server is one of a LAN; here it is the test's own.
    TestServer server;
    QStringList arguments = command.split(' ', Qt::SkipEmptyParts);
    // takeFirst also removes the program's name, which leaves the arguments; the installed binary
    // is started by its full path instead. The command is split at spaces with no shell, so
    // quoting in an example would not be understood.
    QVERIFY2(arguments.size() > 1 && arguments.takeFirst() == "WW_client", qPrintable(command));
    // Exactly one address must go, so that the client is left with the test's server alone.
    QVERIFY(arguments.removeAll("192.168.0.1") == 1);
    arguments.append(LoopbackAddress(server.Port));

    QTemporaryDir folder;
    QProcess client;
    OutputLines lines(client);
    client.setProcessEnvironment(CommandLineEnvironment(folder.path()));
    client.start(Installed("WW_BINDIR", "WW_client"), arguments);
    QVERIFY2(client.waitForStarted(), qPrintable(client.errorString()));
    // The state can be sent only once the client has connected.
    QVERIFY(Accepted(server));
    server.Send("Lines open");
    QTRY_COMPARE(lines().size(), 1);
    const QJsonObject told = QJsonDocument::fromJson(lines().first().toUtf8()).object();
    QStringList toldKeys = told.keys();
    toldKeys.sort();
    keys.sort();
    // Both lists are sorted and compared whole, so a key too many fails just as a missing one
    // does.
    QCOMPARE(toldKeys, keys);
    if (!icons.isEmpty()) {
        // An icon for each state and none besides, or the bar would have nothing to show for some
        // value of alt.
        QCOMPARE(QSet<QString>(icons.begin(), icons.end()), QSet<QString>({ "open", "closed", "broken" }));
        QCOMPARE(told["alt"].toString(), "open");
    }
    // A bar ends its command with a signal; the client must take that as a normal end and exit
    // with 0.
    client.terminate();
    QVERIFY(Ended(client));
    QCOMPARE(client.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestScripts)
#include "tst_scripts.moc"
