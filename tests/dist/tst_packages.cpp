#include "Installed.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

// The two Debian packages that the packages fixture built from this tree.
class TestPackages : public QObject
{
    Q_OBJECT
private slots:
    void lintianFindsNothing();
    void eachPackageHoldsItsProgramsFiles_data();
    void eachPackageHoldsItsProgramsFiles();
};

namespace {

QString Package(const QString& name)
{
    const QStringList found = QDir(qEnvironmentVariable("WW_PACKAGES")).entryList({ name + "_*.deb" });
    return found.size() == 1 ? qEnvironmentVariable("WW_PACKAGES") + '/' + found.first() : QString();
}

} // namespace

// Not even a pedantic or informational remark: those that do not apply are
// overridden in the packages, each with its reason.
void TestPackages::lintianFindsNothing()
{
    const QStringList packages { Package("wirewatch-server"), Package("wirewatch-client") };
    QVERIFY(!packages.contains(QString()));
    const ToolRun run
        = RunTool("lintian", QStringList { "--pedantic", "--display-info", "--tag-display-limit", "0" } + packages);
    QVERIFY2(run.Started, qPrintable("lintian: " + run.Errors));
    QVERIFY2(run.Finished, "lintian did not finish");
    const QRegularExpression remark(QStringLiteral("^[EWIPX]: "), QRegularExpression::MultilineOption);
    QVERIFY2(!remark.match(run.Output).hasMatch(), qPrintable(run.Output));
    QVERIFY2(run.ExitCode == 0, qPrintable(run.Output + run.Errors));
}

void TestPackages::eachPackageHoldsItsProgramsFiles_data()
{
    QTest::addColumn<QString>("package");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("conffiles");
    QTest::addColumn<QString>("otherProgram");

    QTest::newRow("server") << "wirewatch-server"
                            << QStringList { "./usr/bin/WW_server",
                                   "./usr/lib/systemd/system/wirewatch-server.service",
                                   "./etc/wirewatch/HKEY_LOCAL_MACHINE.reg",
                                   "./usr/share/applications/wirewatch-server.desktop",
                                   "./usr/share/man/man1/WW_server.1.gz" }
                            << "/etc/wirewatch/HKEY_LOCAL_MACHINE.reg\n"
                            << "./usr/bin/WW_client";
    QTest::newRow("client") << "wirewatch-client"
                            << QStringList { "./usr/bin/WW_client", "./usr/share/wirewatch/Wirewatch.html",
                                   "./etc/xdg/autostart/wirewatch-client.desktop",
                                   "./usr/share/applications/wirewatch-client.desktop",
                                   "./usr/share/man/man1/WW_client.1.gz" }
                            << "/etc/xdg/autostart/wirewatch-client.desktop\n"
                            << "./usr/bin/WW_server";
}

void TestPackages::eachPackageHoldsItsProgramsFiles()
{
    QFETCH(QString, package);
    QFETCH(QStringList, files);
    QFETCH(QString, conffiles);
    QFETCH(QString, otherProgram);

    const QString path = Package(package);
    QVERIFY2(!path.isEmpty(), qPrintable(package));
    const ToolRun contents = RunTool("dpkg-deb", { "--contents", path });
    QVERIFY2(contents.Started && contents.ExitCode == 0, qPrintable(contents.Errors));
    QStringList listed;
    for (const QString& line : contents.Output.split('\n', Qt::SkipEmptyParts))
        listed.append(line.section(' ', -1));
    for (const QString& file : files)
        QVERIFY2(listed.contains(file), qPrintable(file));
    QVERIFY(!listed.contains(otherProgram));

    const ToolRun control = RunTool("dpkg-deb", { "--info", path, "conffiles" });
    QVERIFY2(control.Started && control.ExitCode == 0, qPrintable(control.Errors));
    QCOMPARE(control.Output, conffiles);
    const ToolRun fields = RunTool("dpkg-deb", { "--field", path, "Section" });
    QCOMPARE(fields.Output, QString("net\n"));
}

QTEST_GUILESS_MAIN(TestPackages)
#include "tst_packages.moc"
