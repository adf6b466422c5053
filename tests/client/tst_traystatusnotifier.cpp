#include "ClientWindows.h"
#include "TrayWhileModal.h"
#include "XDisplay.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QTest>
#include <optional>

// The tray icon as a StatusNotifierItem, on a session bus of the test's own with a
// real watcher: the host's calls, its activation and the choice from the menu it
// shows, go over the bus through Qt to the main form, whatever window is modal.
class TestTrayStatusNotifier : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void iconAnswersWhileAWindowIsModal_data();
    void iconAnswersWhileAWindowIsModal();
    void iconAnswersDuringStartup_data();
    void iconAnswersDuringStartup();
};

namespace {

const QString WatcherName = QStringLiteral("org.kde.StatusNotifierWatcher");

QDBusInterface Watcher()
{
    return QDBusInterface(WatcherName, "/StatusNotifierWatcher", WatcherName, QDBusConnection::sessionBus());
}

// The bus name and object path of the newest item the watcher lists, none if none.
QStringList NewestItem()
{
    const QStringList items = Watcher().property("RegisteredStatusNotifierItems").toStringList();
    if (items.isEmpty())
        return {};
    const QString item = items.last();
    const qsizetype slash = item.indexOf('/');
    return slash < 0 ? QStringList { item, "/StatusNotifierItem" } : QStringList { item.left(slash), item.mid(slash) };
}

// Calls the program over the bus as the desktop's host does, from a process of its
// own, while the program goes on handling its events; gdbus's answer, or none
// when the call failed.
std::optional<QString> CallAsHost(const QString& service, const QString& path, const QString& method,
    const QStringList& arguments)
{
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start("gdbus", QStringList { "call", "--session", "--dest", service, "--object-path", path, "--method", method }
            + arguments);
    if (!host.waitForStarted())
        qFatal("cannot start gdbus");
    if (!QTest::qWaitFor([&] { return host.state() == QProcess::NotRunning; }, 20000)
        || host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(host.readAllStandardOutput());
}

// The menu the item exports, by which the host shows it and reports the choice.
QString MenuPath(const QStringList& item)
{
    QDBusInterface properties(item[0], item[1], "org.freedesktop.DBus.Properties", QDBusConnection::sessionBus());
    QDBusPendingCall pending = properties.asyncCall("Get", "org.kde.StatusNotifierItem", "Menu");
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 20000) || pending.isError())
        return {};
    return QDBusPendingReply<QDBusVariant>(pending).value().variant().value<QDBusObjectPath>().path();
}

// Chooses a menu item by its caption, as the host does when the user clicks it.
bool ChooseFromMenu(const QStringList& item, const QString& caption)
{
    const QString menu = MenuPath(item);
    const auto layout = CallAsHost(item[0], menu, "com.canonical.dbusmenu.GetLayout", { "0", "--", "-1", "[]" });
    if (menu.isEmpty() || !layout)
        return false;
    const QRegularExpression entry(QStringLiteral("\\((\\d+), \\{[^}]*'label': <'%1'>").arg(QRegularExpression::escape(caption)));
    const QRegularExpressionMatch found = entry.match(*layout);
    return found.hasMatch()
        && CallAsHost(item[0], menu, "com.canonical.dbusmenu.Event",
            { found.captured(1), "clicked", "<int32 0>", "0" });
}

} // namespace


void TestTrayStatusNotifier::initTestCase()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    QTRY_VERIFY(bus.interface()->isServiceRegistered(WatcherName));
    const QString host = QStringLiteral("org.kde.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid());
    QVERIFY(bus.registerService(host));
    const QDBusReply<void> registered = Watcher().call("RegisterStatusNotifierHost", host);
    QVERIFY2(registered.isValid(), qPrintable(registered.error().message()));
    QTRY_VERIFY(Watcher().property("IsStatusNotifierHostRegistered").toBool());
    QVERIFY(CurrentTrayKind() == TrayKind::StatusNotifierItem);
}

void TestTrayStatusNotifier::iconAnswersWhileAWindowIsModal_data()
{
    AddModalWindowRows();
}

namespace {

// The host shows the menu that the item exports and reports the choice; its
// activation is the user's left click. The item is the one the client made last.
TrayDesktop DesktopOf(ClientWindows&)
{
    const auto itemNow = [] {
        QStringList item;
        [&] {
            QTRY_VERIFY(!(item = NewestItem()).isEmpty()
                && QDBusConnection::sessionBus().interface()->isServiceRegistered(item[0]));
        }();
        return item;
    };
    return {
        [itemNow](QAction* chosenItem) {
            const QStringList item = itemNow();
            QVERIFY(!item.isEmpty());
            QVERIFY(ChooseFromMenu(item, chosenItem->text()));
        },
        [itemNow] {
            const QStringList item = itemNow();
            QVERIFY(!item.isEmpty());
            QVERIFY(CallAsHost(item[0], item[1], "org.kde.StatusNotifierItem.Activate", { "0", "0" }));
        },
    };
}

} // namespace

void TestTrayStatusNotifier::iconAnswersWhileAWindowIsModal()
{
    QFETCH(ModalWindow, open);
    QFETCH(ModalWindow, chosen);
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n")); // no port: no attempt
    CheckIconAnswersWhileModal(client, open, chosen, DesktopOf(client));
}

void TestTrayStatusNotifier::iconAnswersDuringStartup_data()
{
    AddStartupRows();
}

void TestTrayStatusNotifier::iconAnswersDuringStartup()
{
    QFETCH(QByteArray, hive);
    CheckIconAnswersDuringStartup(hive, DesktopOf);
}

int main(int argc, char** argv)
{
    XDisplay display(XDisplay::NoTray);
    StatusNotifierBus bus;
    TApplication app(argc, argv);
    TestTrayStatusNotifier test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_traystatusnotifier.moc"
