#include "ClientWindows.h"
#include "XDisplay.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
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
};

namespace {

enum class ModalWindow { About, Settings, Box };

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

// Closes whatever window is modal on top, as its own button does.
void CloseTopModal()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal))
        box->buttons().first()->click();
    else if (auto* form = qobject_cast<TForm*>(modal))
        form->SetModalResult(mrOk);
}

} // namespace

Q_DECLARE_METATYPE(ModalWindow)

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

// Each row: the window that is modal, and the window that the menu item chosen
// brings up on top. The host's activation (its left click) then opens the
// settings dialog over any other window.
void TestTrayStatusNotifier::iconAnswersWhileAWindowIsModal_data()
{
    QTest::addColumn<ModalWindow>("open");
    QTest::addColumn<ModalWindow>("chosen");
    QTest::newRow("about window") << ModalWindow::About << ModalWindow::Settings;
    QTest::newRow("settings dialog") << ModalWindow::Settings << ModalWindow::About;
    QTest::newRow("message box") << ModalWindow::Box << ModalWindow::Settings;
}

void TestTrayStatusNotifier::iconAnswersWhileAWindowIsModal()
{
    QFETCH(ModalWindow, open);
    QFETCH(ModalWindow, chosen);
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n")); // no port: no attempt
    QStringList item;
    QTRY_VERIFY(!(item = NewestItem()).isEmpty()
        && QDBusConnection::sessionBus().interface()->isServiceRegistered(item[0]));
    TForm* const chosenForm = chosen == ModalWindow::About ? static_cast<TForm*>(client.Info.get()) : client.Config.get();
    const QString caption = chosen == ModalWindow::About ? "What is this?" : "Configure";

    bool chosenShown = false;
    bool settingsShown = false;
    ModalWatcher callTheIcon([&](QWidget* modal) {
        const auto closeIt = qScopeGuard([modal] {
            if (QApplication::activeModalWidget() == modal)
                CloseTopModal();
        });
        {
            ModalWatcher chosenOnTop([&](QWidget*) {
                chosenShown = true;
                chosenForm->SetModalResult(mrOk);
            }, chosenForm);
            QVERIFY(ChooseFromMenu(item, caption));
            QTRY_VERIFY(chosenShown);
        }
        std::optional<ModalWatcher> settingsOnTop;
        if (open != ModalWindow::Settings)
            settingsOnTop.emplace([&](QWidget*) {
                settingsShown = true;
                client.Config->SetModalResult(mrOk);
            }, client.Config.get());
        QVERIFY(CallAsHost(item[0], item[1], "org.kde.StatusNotifierItem.Activate", { "0", "0" }));
        if (open != ModalWindow::Settings)
            QTRY_VERIFY(settingsShown);
    });
    switch (open) {
    case ModalWindow::About:
        client.Main->Whatisthis1->trigger();
        break;
    case ModalWindow::Settings:
        client.Main->Configure1->trigger();
        break;
    case ModalWindow::Box:
        Application->MessageBox("Server quit connection.", "Disconnected", BoxIcon::Error, BoxButtons::Ok);
        break;
    }
    QVERIFY2(chosenShown, "the item chosen from the menu opens its window");
    QCOMPARE(settingsShown, open != ModalWindow::Settings);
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
