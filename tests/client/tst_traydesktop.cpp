#include "ClientWindows.h"
#include "TrayWhileModal.h"
#include "XActions.h"

#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>

// The tray icon on a real X display with a real notification area: clicks go
// from the X server through Qt to the main form, whatever window is modal.
class TestTrayDesktop : public QObject
{
    Q_OBJECT
private slots:
    void iconAnswersWhileAWindowIsModal_data();
    void iconAnswersWhileAWindowIsModal();
    void iconAnswersDuringStartup_data();
    void iconAnswersDuringStartup();
    void formsStayModalAgainstEachOther();
};

namespace {

// Clicks with the given button at the icon's place on the screen.
bool ClickIcon(QSystemTrayIcon* icon, int button, int clicks = 1)
{
    const QPoint centre = icon->geometry().center();
    return XDisplay::Run("xdotool", { "mousemove", QString::number(centre.x()), QString::number(centre.y()), "click",
        "--repeat", QString::number(clicks), "--delay", "60", QString::number(button) });
}

bool Reached(const QSignalSpy& activations, QSystemTrayIcon::ActivationReason reason)
{
    return std::any_of(activations.begin(), activations.end(),
        [reason](const QVariantList& arguments) { return arguments.at(0).value<QSystemTrayIcon::ActivationReason>() == reason; });
}

// A right click pops up the menu, whose item is clicked with the pointer; a
// double click activates the icon.
TrayDesktop DesktopOf(ClientWindows& client)
{
    return {
        [&client](QAction* item) {
            QSystemTrayIcon* icon = client.Tray();
            QVERIFY(icon);
            QTRY_VERIFY_WITH_TIMEOUT(!icon->geometry().isEmpty(), 20000); // docked in the tray
            // The tray may still be embedding the icon when its place is known, and
            // a click then goes to the tray; code that blocks the icon never shows
            // the menu, however often it is clicked.
            QMenu* menu = client.Main->PopupMenu1;
            bool menuShown = false;
            for (int attempt = 0; attempt < 5 && !menuShown; ++attempt) {
                QVERIFY(ClickIcon(icon, 3));
                menuShown = QTest::qWaitFor([&] { return menu->isVisible(); }, 2000);
            }
            QVERIFY2(menuShown, "a right click on the icon pops up the menu");
            QVERIFY(XAction::ClickAt(menu, menu->actionGeometry(item)));
        },
        [&client] {
            QSignalSpy activations(client.Tray(), &QSystemTrayIcon::activated);
            QVERIFY(ClickIcon(client.Tray(), 1, 2));
            QTRY_VERIFY(Reached(activations, QSystemTrayIcon::DoubleClick));
        },
    };
}

} // namespace

void TestTrayDesktop::iconAnswersWhileAWindowIsModal_data()
{
    AddModalWindowRows();
}

void TestTrayDesktop::iconAnswersWhileAWindowIsModal()
{
    QFETCH(ModalWindow, open);
    QFETCH(ModalWindow, chosen);
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n")); // no port: no attempt
    QVERIFY(client.Tray());
    CheckIconAnswersWhileModal(client, open, chosen, DesktopOf(client));
}

void TestTrayDesktop::iconAnswersDuringStartup_data()
{
    AddStartupRows();
}

void TestTrayDesktop::iconAnswersDuringStartup()
{
    QFETCH(QByteArray, hive);
    CheckIconAnswersDuringStartup(hive, DesktopOf);
}

// The icon's freedom takes nothing from the forms: while one is modal, clicks on
// the others do nothing. X delivers the clicks in order, so once the last one has
// acted the earlier ones have been handled.
void TestTrayDesktop::formsStayModalAgainstEachOther()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    client.Info->Show();
    client.Info->move(10, 10);
    QVERIFY(QTest::qWaitForWindowExposed(client.Info.get()));
    bool aboutStayed = false;
    bool settingsStayed = false;
    ModalWatcher settingsOpen([&](QWidget*) {
        client.Config->move(10, 380);
        QVERIFY(QTest::qWaitForWindowExposed(client.Config.get()));
        QTimer boxOpen;
        QObject::connect(&boxOpen, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->windowHandle() || !box->windowHandle()->isExposed())
                return;
            boxOpen.stop();
            XAction::ClickAt(client.Config->Button1); // under the box: nothing
            XAction::ClickAt(box->buttons().first());
        });
        boxOpen.start(5);
        XAction::ClickAt(client.Info->Button1); // under the dialog: nothing
        Application->MessageBox("A box above the dialog", "Box", BoxIcon::Information, BoxButtons::Ok);
        aboutStayed = client.Info->Visible();
        settingsStayed = client.Config->Visible();
        client.Config->SetModalResult(mrOk);
    }, client.Config.get());
    client.Main->Configure1->trigger();
    client.Info->Hide();
    QVERIFY(aboutStayed);
    QVERIFY(settingsStayed);
}

int main(int argc, char** argv)
{
    XDisplay display;
    TApplication app(argc, argv);
    TestTrayDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_traydesktop.moc"
