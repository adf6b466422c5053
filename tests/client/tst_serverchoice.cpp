#include "ClientWindows.h"
#include "FakeServiceBrowser.h"
#include "PublishedService.h"
#include "ServerChoice.h"
#include "XDisplay.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

// The configuration dialog's IP box offers the servers found on the LAN, and a
// first start fills in the only one.
class TestServerChoice : public QObject
{
    Q_OBJECT
private slots:
    // First: the process's system bus is the one it finds first.
    void serversOfTheLanChosenWithThePointer();
    void listShowsWhatWasFound_data();
    void listShowsWhatWasFound();
    void firstStartFillsTheOnlyServer_data();
    void firstStartFillsTheOnlyServer();
};

namespace {

const FoundServer Gateway { "Wirewatch on gateway", "gateway.local", "192.168.0.1", 5002 };
const FoundServer Attic { "Wirewatch on attic", "attic.local", "192.168.0.7", 5001 };

QStringList Entries(const QMenu* list, bool enabled)
{
    QStringList entries;
    for (const QAction* entry : list->actions()) {
        if (entry->isEnabled() == enabled)
            entries << entry->text();
    }
    return entries;
}

// A left click in the middle of a part of a window, as the pointer makes it.
bool ClickAt(const QWidget* window, const QRect& part)
{
    const QPoint centre = window->mapToGlobal(part.center());
    return XDisplay::Run("xdotool", { "mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1" });
}

} // namespace

void TestServerChoice::listShowsWhatWasFound_data()
{
    QTest::addColumn<QList<FoundServer>>("found");
    QTest::addColumn<bool>("allIn");
    QTest::addColumn<QString>("missing");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QStringList>("notes");

    const QList<FoundServer> none;
    QTest::newRow("searching") << none << false << "" << QStringList() << QStringList { "Searching the LAN..." };
    QTest::newRow("none found") << none << true << "" << QStringList() << QStringList { "No server found on the LAN" };
    QTest::newRow("no avahi-daemon") << none << false << "avahi-daemon is not running" << QStringList()
                                     << QStringList { "No search of the LAN: avahi-daemon is not running" };
    QTest::newRow("two found") << QList<FoundServer> { Attic, Gateway } << true << ""
                               << QStringList { "Wirewatch on attic (192.168.0.7:5001)",
                                      "Wirewatch on gateway (192.168.0.1:5002)" }
                               << QStringList();
    QTest::newRow("found, then gone") << QList<FoundServer> { Gateway } << true << "" << QStringList()
                                      << QStringList { "No server found on the LAN" };
}

void TestServerChoice::listShowsWhatWasFound()
{
    QFETCH(QList<FoundServer>, found);
    QFETCH(bool, allIn);
    QFETCH(QString, missing);
    QFETCH(QStringList, offered);
    QFETCH(QStringList, notes);
    auto browser = std::make_unique<FakeServiceBrowser>();
    FakeServiceBrowser& fake = *browser;
    ClientWindows client(ServerAt(5001), true, {}, std::move(browser));
    QVERIFY(fake.Started);
    if (!found.isEmpty())
        fake.Find(found);
    if (allIn)
        fake.AllIn();
    if (!missing.isEmpty())
        fake.Missing(missing);
    if (QTest::currentDataTag() == QByteArrayLiteral("found, then gone"))
        fake.Find({});
    const QMenu* list = client.Config->FoundServers->List;
    QCOMPARE(Entries(list, true), offered);
    QCOMPARE(Entries(list, false), notes);
    // The stored settings stay in the boxes whatever is found.
    QCOMPARE(client.Config->IPEdit->text(), QString("127.0.0.1"));
}

// Each row: the servers found when the first answers are in, those found a
// little later, and what the user typed into the IP box before.
void TestServerChoice::firstStartFillsTheOnlyServer_data()
{
    QTest::addColumn<QByteArray>("hive");
    QTest::addColumn<QList<FoundServer>>("atFirst");
    QTest::addColumn<QList<FoundServer>>("later");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");

    const QList<FoundServer> none;
    QTest::newRow("the only one") << QByteArray() << QList<FoundServer> { Gateway } << none << "" << "192.168.0.1"
                                  << "5002";
    QTest::newRow("several") << QByteArray() << QList<FoundServer> { Attic, Gateway } << none << "" << "" << "5001";
    QTest::newRow("none") << QByteArray() << none << none << "" << "" << "5001";
    QTest::newRow("found after the first answers") << QByteArray() << none << QList<FoundServer> { Gateway } << ""
                                                   << "192.168.0.1" << "5002";
    // The one filled in stays: the user may be reading it.
    QTest::newRow("a second after the first answers")
        << QByteArray() << QList<FoundServer> { Gateway } << QList<FoundServer> { Attic, Gateway } << ""
        << "192.168.0.1" << "5002";
    QTest::newRow("typed meanwhile") << QByteArray() << QList<FoundServer> { Gateway } << none << "10.1.1.1"
                                     << "10.1.1.1" << "5001";
    QTest::newRow("settings stored") << ServerAt(5003, "10.9.9.9") << QList<FoundServer> { Gateway } << none << ""
                                     << "10.9.9.9" << "5003";
}

void TestServerChoice::firstStartFillsTheOnlyServer()
{
    QFETCH(QByteArray, hive);
    QFETCH(QList<FoundServer>, atFirst);
    QFETCH(QList<FoundServer>, later);
    QFETCH(QString, typed);
    QFETCH(QString, address);
    QFETCH(QString, port);
    auto browser = std::make_unique<FakeServiceBrowser>();
    FakeServiceBrowser& fake = *browser;
    QString shown, shownPort;
    const auto find = [&](TConfigForm& config) {
        if (!typed.isEmpty())
            QTest::keyClicks(config.IPEdit, typed);
        // Resolved one by one before the first answers are all in.
        for (qsizetype count = 1; count <= atFirst.size(); ++count)
            fake.Find(atFirst.first(count));
        fake.AllIn();
        if (!later.isEmpty())
            fake.Find(later);
        shown = config.IPEdit->text();
        shownPort = config.PortEdit->text();
    };
    ClientWindows client(hive, true, ClientWindows::AtStartDialog(find), std::move(browser));
    QCOMPARE(client.ConfigShownAtStart, hive.isEmpty());
    if (!client.ConfigShownAtStart)
        find(*client.Config);
    QCOMPARE(shown, address);
    QCOMPARE(shownPort, port);
}

// Real avahi-daemons: the first start fills in the one server of the other
// host; once a second one is announced, both are listed, and the one the
// pointer chooses goes into the boxes. The list follows a restart of the daemon.
void TestServerChoice::serversOfTheLanChosenWithThePointer()
{
    AvahiHosts hosts;
    if (!hosts.SkipReason.isEmpty())
        QSKIP(qPrintable(hosts.SkipReason));
    // The process's first system bus connection, made by the dialog's browser.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", hosts.BusAddress(1));
    PublishedService alpha(hosts, 0, "Wirewatch on alpha", 5101);
    QVERIFY(alpha.Established);

    QElapsedTimer clock;
    clock.start();
    qint64 filledAfter = -1;
    ClientWindows client({}, true, ClientWindows::AtStartDialog([&](TConfigForm& config) {
        if (QTest::qWaitFor([&] { return !config.IPEdit->text().isEmpty(); }, 3000))
            filledAfter = clock.elapsed();
    }));
    TConfigForm& config = *client.Config;
    QVERIFY(client.ConfigShownAtStart);
    QCOMPARE(config.IPEdit->text(), hosts.Address(0));
    QCOMPARE(config.PortEdit->text(), QString("5101"));
    qInfo("client start to dialog filled in: %lld ms", filledAfter);

    PublishedService beta(hosts, 0, "Wirewatch on beta", 5102);
    QVERIFY(beta.Established);
    QMenu* list = config.FoundServers->List;
    QTRY_COMPARE_WITH_TIMEOUT(list->actions().size(), 2, 5000);
    bool chosen = false;
    ModalWatcher choose([&](QWidget*) {
        config.IPEdit->clear();
        QWidget* arrow = nullptr;
        for (QObject* object : config.FoundServers->ListButton->associatedObjects()) {
            if (auto* widget = qobject_cast<QWidget*>(object); widget && widget != config.IPEdit)
                arrow = widget;
        }
        QVERIFY(arrow);
        QTRY_VERIFY(arrow->isVisible());
        QVERIFY(ClickAt(arrow, arrow->rect()));
        QTRY_VERIFY(list->isVisible());
        QAction* second = list->actions().value(1);
        QCOMPARE(second->text(), QString("Wirewatch on beta (%1:5102)").arg(hosts.Address(0)));
        QVERIFY(ClickAt(list, list->actionGeometry(second)));
        QTRY_COMPARE(config.PortEdit->text(), QString("5102"));
        chosen = true;
        config.Button1->click();
    }, &config);
    config.ShowModal();
    QVERIFY(chosen);
    QCOMPARE(config.IPEdit->text(), hosts.Address(0));

    // The list follows the daemon away and back.
    hosts.StopDaemon(1);
    QTRY_COMPARE(Entries(list, false), QStringList { "No search of the LAN: avahi-daemon is not running" });
    hosts.StartDaemon(1);
    QTRY_COMPARE_WITH_TIMEOUT(Entries(list, true).size(), 2, 10000);
}

int main(int argc, char** argv)
{
    XDisplay display(XDisplay::NoTray);
    TApplication app(argc, argv);
    TestServerChoice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_serverchoice.moc"
