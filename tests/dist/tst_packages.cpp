/*
 * Tests two built Debian packages from the outside, by handing the .deb files in the folder named
 * by WW_PACKAGES to lintian, dpkg-deb and dpkg. The first tests only read the packages: lintian's
 * remarks, the file lists and the control fields. The next one runs the server's maintainer
 * scripts in a mount namespace of its own and compares the calls that stub tools logged with an
 * expected list. The last changes the machine itself, taking both packages from installation to
 * purge; these two skip without root. A package is looked up by name through Package(), whose
 * empty result stands for a package that cannot be told.
 */
#include "Installed.h"
#include "Programs.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// The two Debian packages that the packages fixture built from this tree.
class TestPackages : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the slots in the order of their declaration, so the tests that only read the
    // packages come before the one that installs them.
    void lintianFindsNothing();
    void eachPackageHoldsItsProgramsFiles_data();
    void eachPackageHoldsItsProgramsFiles();
    void serviceScriptsActAsDebhelpersDo_data();
    void serviceScriptsActAsDebhelpersDo();
    void installUpgradeRemovePurgeLeaveNothing();
};

namespace {

QString Package(const QString& name)
{
    // The underscore ends the package name, so the pattern wirewatch-server_*.deb does not match a
    // package whose name merely starts with wirewatch-server. No match and several matches both
    // give an empty string: with two builds in the folder, it would be unclear which one is
    // tested.
    const QStringList found = QDir(qEnvironmentVariable("WW_PACKAGES")).entryList({ name + "_*.deb" });
    return found.size() == 1 ? qEnvironmentVariable("WW_PACKAGES") + '/' + found.first() : QString();
}

const QString Unit = QStringLiteral("wirewatch-server.service");

// The files (not folders) that a package holds, as absolute paths.
QStringList PackageFiles(const QString& package)
{
    const ToolRun contents = RunTool("dpkg-deb", { "--contents", package });
    QStringList files;
    // A line looks like "-rw-r--r-- root/root 120 2024-01-01 10:00 ./usr/bin/WW_server". Its first
    // letter tells a folder from a file, its last field is the path, and mid(1) drops the dot,
    // which leaves /usr/bin/WW_server. This holds for plain files whose paths have no spaces.
    for (const QString& line : contents.Output.split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith('d'))
            files.append(line.section(' ', -1).mid(1));
    return files;
}

bool PackageInstalled(const QString& name)
{
    // "install ok installed" counts, and so does a half-installed package. "deinstall ok
    // config-files", a removed package whose configuration is still there, does not, nor does a
    // package that dpkg-query does not know.
    return RunTool("dpkg-query", { "-W", "-f=${Status}", name }).Output.contains("installed");
}

bool Dpkg(const QStringList& arguments)
{
    const ToolRun run = RunTool("dpkg", arguments);
    // The callers wrap this in QVERIFY, which would show only the failed expression, so dpkg's own
    // words are printed here.
    if (run.ExitCode != 0)
        qWarning("dpkg %s: %s", qPrintable(arguments.join(' ')), qPrintable(run.Output + run.Errors));
    return run.ExitCode == 0;
}

// The same package as a later build of it: what an upgrade installs.
QString LaterBuild(const QString& package, const QString& folder)
{
    const QString tree = folder + "/tree";
    const QString later = folder + '/' + QFileInfo(package).fileName().replace("-1_", "-2_");
    // The folder has to exist first, because dpkg-deb creates the target folder but not its
    // parents. With -R it also unpacks the control files, into DEBIAN, where the build below
    // expects them.
    if (!QDir().mkpath(folder) || RunTool("dpkg-deb", { "-R", package, tree }).ExitCode != 0)
        return {};
    QFile control(tree + "/DEBIAN/control");
    if (!control.open(QIODevice::ReadWrite))
        return {};
    const QByteArray fields = control.readAll().replace("-1\n", "-2\n");
    // Reading left the position at the end of the file. Emptying it takes the position back to the
    // start, so the fields replace the old text instead of following it.
    control.resize(0);
    control.write(fields);
    // Closing writes out what is still buffered, before dpkg-deb reads the file.
    control.close();
    return RunTool("dpkg-deb", { "--root-owner-group", "-b", tree, later }).ExitCode == 0 ? later : QString();
}

// Symbolic links under the folder that name one of our files or are named after one.
QStringList LinksToOurs(const QString& folder)
{
    QStringList links;
    // QDir::System is needed for links whose target is gone, which QDir would otherwise leave out;
    // a removed package leaves just that kind behind.
    QDirIterator it(folder, QDir::System | QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo link(it.next());
        // Both the name and the target count. A mask, for example, is a link called
        // wirewatch-server.service that leads to /dev/null, so only its name gives it away.
        if (link.isSymLink() && (link.fileName().contains("wirewatch") || link.symLinkTarget().contains("wirewatch")))
            links.append(link.filePath());
    }
    return links;
}

} // namespace

// Not even a pedantic or informational remark: those that do not apply are
// overridden in the packages, each with its reason.
void TestPackages::lintianFindsNothing()
{
    const QStringList packages { Package("wirewatch-server"), Package("wirewatch-client") };
    QVERIFY(!packages.contains(QString()));
    // A limit of 0 means no limit, so a failure shows each occurrence of a tag and not just the
    // first few.
    QStringList options { "--pedantic", "--display-info", "--tag-display-limit", "0" };
    // A sanitizer build's programs call the checked functions, so the override
    // for a release build that needs none would go unused there: lintian is
    // not asked about them at all.
    if (qEnvironmentVariableIsSet("WW_SANITIZED"))
        options << "--suppress-tags" << "hardening-no-fortify-functions";
    const ToolRun run = RunTool("lintian", options + packages);
    QVERIFY2(run.Started, qPrintable("lintian: " + run.Errors));
    QVERIFY2(run.Finished, "lintian did not finish");
    // A remark starts with its severity, as in "W: wirewatch-server: some-tag". Lines that start
    // with N, which are notes, are not remarks and do not match.
    const QRegularExpression remark(QStringLiteral("^[EWIPX]: "), QRegularExpression::MultilineOption);
    QVERIFY2(!remark.match(run.Output).hasMatch(), qPrintable(run.Output));
    // The exit code alone would not do, since lintian by default succeeds in spite of warnings. It
    // is checked as well to catch a run that failed without a remark.
    QVERIFY2(run.ExitCode == 0, qPrintable(run.Output + run.Errors));
}

void TestPackages::eachPackageHoldsItsProgramsFiles_data()
{
    // The files must all be in the package, which may hold more. The conffiles must match to the
    // letter, and otherProgram must be absent. Paths start with "./", as dpkg-deb prints them.
    QTest::addColumn<QString>("package");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("conffiles");
    QTest::addColumn<QString>("otherProgram");

    QTest::newRow("server") << "wirewatch-server"
                            << QStringList { "./usr/bin/WW_server",
                                   "./usr/lib/systemd/system/wirewatch-server.service",
                                   "./etc/wirewatch/HKEY_LOCAL_MACHINE.reg",
                                   "./usr/share/applications/wirewatch-server.desktop",
                                   "./usr/share/icons/hicolor/scalable/apps/wirewatch-server.svg",
                                   "./usr/share/icons/hicolor/16x16/apps/wirewatch-server.png",
                                   "./usr/share/man/man1/WW_server.1.gz" }
                            << "/etc/wirewatch/HKEY_LOCAL_MACHINE.reg\n"
                            << "./usr/bin/WW_client";
    QTest::newRow("client") << "wirewatch-client"
                            << QStringList { "./usr/bin/WW_client", "./usr/share/wirewatch/Wirewatch.html",
                                   "./etc/xdg/autostart/wirewatch-client.desktop",
                                   "./usr/share/applications/wirewatch-client.desktop",
                                   "./usr/share/icons/hicolor/scalable/apps/wirewatch-client.svg",
                                   "./usr/share/icons/hicolor/16x16/apps/wirewatch-client.png",
                                   "./usr/share/icons/hicolor/scalable/status/wirewatch-open.svg",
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
    // An exact comparison, so a configuration file that is added to the package without being
    // listed in the table fails too.
    QCOMPARE(control.Output, conffiles);
    // Asked for several fields, dpkg-deb puts the name before each value; asked for one, as for
    // Depends below, it prints the bare value.
    const ToolRun fields = RunTool("dpkg-deb", { "--field", path, "Section", "Recommends" });
    // Both find each other on the LAN with avahi-daemon, and work without it.
    QCOMPARE(fields.Output, QString("Section: net\nRecommends: avahi-daemon\n"));
    // The icon theme the icons go into, and the icon engine by which Qt reads its drawings.
    const ToolRun depends = RunTool("dpkg-deb", { "--field", path, "Depends" });
    // The name must be a whole entry of the list: "libc6, libqt6svg6" matches, but libqt6svg6-dev
    // does not, and neither does an entry with a version after the name.
    for (const char* needed : { "hicolor-icon-theme", "libqt6svg6" })
        QVERIFY2(depends.Output.contains(QRegularExpression(
                     QStringLiteral("(^|, )%1(,|$)").arg(needed), QRegularExpression::MultilineOption)),
            qPrintable(depends.Output));
}

// The server's maintainer scripts, as shipped, run against stand-ins of
// deb-systemd-helper, deb-systemd-invoke and systemctl that note each call, in
// a mount namespace whose /run says whether systemd runs.
void TestPackages::serviceScriptsActAsDebhelpersDo_data()
{
    // Each script is a file name with its arguments, run in the order given. The calls are the log
    // expected from all of them together, in order.
    QTest::addColumn<QStringList>("scripts");
    QTest::addColumn<bool>("systemdRuns");
    QTest::addColumn<bool>("wasEnabled");
    QTest::addColumn<QStringList>("calls");

    const QString helper = "deb-systemd-helper ";
    // The calls that open each configuration. The answer to was-enabled then decides between
    // enable and update-state.
    const QStringList configure { helper + "unmask " + Unit, helper + "--quiet was-enabled " + Unit };
    const QString reload = "systemctl --system daemon-reload";
    QTest::newRow("first installation")
        << QStringList { "postinst configure" } << true << true
        << configure + QStringList { helper + "enable " + Unit, reload };
    // The second argument of postinst is the version configured before; the first installation has
    // none, and so expects no try-restart. The prerm of an upgrade adds no call: the service is
    // not stopped, only restarted at the end.
    QTest::newRow("upgrade") << QStringList { "prerm upgrade 1.0.0.0-2", "postinst configure 1.0.0.0-1" } << true
                             << true
                             << configure
            + QStringList { helper + "enable " + Unit, reload, "deb-systemd-invoke try-restart " + Unit };
    QTest::newRow("upgrade of a disabled service")
        << QStringList { "postinst configure 1.0.0.0-1" } << true << false
        << configure + QStringList { helper + "update-state " + Unit, reload, "deb-systemd-invoke try-restart " + Unit };
    // Without systemd the helper still records the enabling, but nothing is reloaded or restarted.
    QTest::newRow("upgrade where systemd does not run")
        << QStringList { "postinst configure 1.0.0.0-1" } << false << true
        << configure + QStringList { helper + "enable " + Unit };
    QTest::newRow("removal") << QStringList { "prerm remove", "postrm remove" } << true << true
                             << QStringList { "deb-systemd-invoke stop " + Unit, reload, helper + "mask " + Unit };
    QTest::newRow("removal where systemd does not run")
        << QStringList { "prerm remove", "postrm remove" } << false << true << QStringList { helper + "mask " + Unit };
    // The unmask takes back the mask that the removal put on the unit.
    QTest::newRow("purge") << QStringList { "postrm purge" } << true << true
                           << QStringList { helper + "purge " + Unit, helper + "unmask " + Unit };
}

void TestPackages::serviceScriptsActAsDebhelpersDo()
{
    QFETCH(QStringList, scripts);
    QFETCH(bool, systemdRuns);
    QFETCH(bool, wasEnabled);
    QFETCH(QStringList, calls);
    if (geteuid() != 0)
        QSKIP("needs root, for a mount namespace of the test's own");

    QTemporaryDir folder;
    const QString control = folder.filePath("control");
    QCOMPARE(RunTool("dpkg-deb", { "-e", Package("wirewatch-server"), control }).ExitCode, 0);
    const QString stubs = folder.filePath("stubs");
    const QString log = folder.filePath("calls");
    QVERIFY(QDir().mkpath(stubs));
    // Each stub logs its own name and arguments as one line, such as "deb-systemd-helper --quiet
    // was-enabled wirewatch-server.service". There was-enabled is the second argument, which is
    // why the stub looks at $2.
    for (const char* tool : { "deb-systemd-helper", "deb-systemd-invoke", "systemctl" }) {
        QFile stub(stubs + '/' + tool);
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\necho \"$(basename \"$0\") $*\" >>" + log.toUtf8() + "\n");
        // was-enabled answers as the row says; every other call succeeds.
        stub.write(QByteArray("[ \"$2\" != was-enabled ] || exit ") + (wasEnabled ? "0" : "1") + "\n");
        stub.close();
        stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // An empty file system over /run hides the machine's own /run/systemd/system, so the row alone
    // decides whether systemd seems to run.
    QString command = "mount -t tmpfs run /run";
    if (systemdRuns)
        command += " && mkdir -p /run/systemd/system";
    // The stubs come first in PATH, ahead of the real tools. Joining with && ends the run at the
    // first script that fails, and its exit code reaches the check below.
    for (const QString& script : scripts)
        command += " && PATH=" + stubs + ":$PATH sh " + control + '/' + script;
    // With private propagation the mount on /run stays inside the namespace and goes away with it.
    const ToolRun run = RunTool("unshare", { "--mount", "--propagation", "private", "sh", "-c", command });
    QVERIFY2(run.ExitCode == 0, qPrintable(run.Output + run.Errors));
    QCOMPARE(QString::fromUtf8(ReadFile(log)).split('\n', Qt::SkipEmptyParts), calls);
}

// The packages on this machine, for real: installed, the service enabled, an
// upgrade to a later build, a removal, a purge; then nothing of ours is left,
// no file and no link to one.
void TestPackages::installUpgradeRemovePurgeLeaveNothing()
{
    if (geteuid() != 0)
        QSKIP("needs root, to install the packages");
    // This comes before the purge guard is set up, so a skipped run removes nothing.
    if (PackageInstalled("wirewatch-server") || PackageInstalled("wirewatch-client"))
        QSKIP("Wirewatch's packages are installed on this machine: this test would remove them");
    const QStringList packages { Package("wirewatch-server"), Package("wirewatch-client") };
    QVERIFY(!packages.contains(QString()));
    QStringList files = PackageFiles(packages[0]) + PackageFiles(packages[1]);
    // A known file shows that the listing was read properly; with an empty list the loops below
    // would pass without checking a thing.
    QVERIFY(files.contains("/usr/bin/WW_server"));
    // Whatever happens here, the machine is left without them.
    const auto purge = qScopeGuard([] { Dpkg({ "--purge", "--force-all", "wirewatch-server", "wirewatch-client" }); });

    const QString autostart = "/etc/xdg/autostart/wirewatch-client.desktop";
    const QString enabled = "/etc/systemd/system/multi-user.target.wants/" + Unit;
    const QString settings = "/etc/wirewatch/HKEY_LOCAL_MACHINE.reg";
    QVERIFY(Dpkg(QStringList { "--install" } + packages));
    for (const QString& file : files)
        QVERIFY2(QFile::exists(file), qPrintable(file));
    QVERIFY2(QFileInfo(enabled).isSymLink(), "the service is not enabled");

    // The administrator's edit of the settings survives the upgrade.
    QFile edited(settings);
    QVERIFY(edited.open(QIODevice::Append));
    edited.write("; edited here\n");
    edited.close();
    QTemporaryDir later;
    // Each package gets a folder of its own, since LaterBuild unpacks into "tree" below the folder
    // it is given.
    const QStringList upgrades { LaterBuild(packages[0], later.filePath("server")),
        LaterBuild(packages[1], later.filePath("client")) };
    QVERIFY(!upgrades.contains(QString()));
    // With --force-confold dpkg keeps the installed configuration file where it would otherwise
    // ask, and nobody is there to answer.
    QVERIFY(Dpkg(QStringList { "--install", "--force-confold" } + upgrades));
    QVERIFY(ReadFile(settings).endsWith("; edited here\n"));
    QVERIFY2(QFileInfo(enabled).isSymLink(), "the upgrade disabled the service");

    QVERIFY(Dpkg({ "--remove", "wirewatch-server", "wirewatch-client" }));
    // The entry is a conffile, which dpkg by itself keeps until the purge, so the package has to
    // see to this one.
    QVERIFY2(!QFile::exists(autostart), "the autostart entry outlived the client");
    QVERIFY(!QFile::exists("/usr/bin/WW_server"));
    QVERIFY(!QFile::exists("/usr/lib/systemd/system/" + Unit));

    QVERIFY(Dpkg({ "--purge", "wirewatch-server", "wirewatch-client" }));
    // No package lists this name, so it is added by hand to what must be gone.
    files << autostart + ".dpkg-remove";
    // exists() follows links and calls one with a missing target absent, so links are asked about
    // separately.
    for (const QString& file : files)
        QVERIFY2(!QFileInfo::exists(file) && !QFileInfo(file).isSymLink(), qPrintable(file + " is left"));
    // PackageFiles leaves out folders, hence the check of its own.
    QVERIFY(!QFileInfo::exists("/etc/wirewatch"));
    const QStringList links = LinksToOurs("/etc/systemd/system") + LinksToOurs("/var/lib/systemd/deb-systemd-helper-enabled");
    QVERIFY2(links.isEmpty(), qPrintable(links.join(", ")));
}

QTEST_GUILESS_MAIN(TestPackages)
#include "tst_packages.moc"
