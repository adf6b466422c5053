/*
 * Drives the hidden main form without a pointer: mouse events are handed to its window procedure
 * as the icon's callback message, and menu commands are triggered as actions. Each test builds its
 * own ClientWindows, while the Application and its list of answered boxes are shared by them all.
 * A call that opens a modal window returns only once that window closes, so a test sets up a
 * ModalWatcher first. Its callback looks at the open window, notes the result in a local and
 * closes it, and the test checks the local afterwards.
 */
#include "ClientWindows.h"
#include "TestApplication.h"
#include "TestServer.h"

#include <QAction>
#include <QMenu>

// The hidden main form's tray icon, its callbacks and its menu commands.
class TestTrayForm : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void startsWithTheDefaultIcon();
    void doubleClickOpensTheSettings();
    void doubleClickBringsAnOpenDialogForward();
    void doubleClickOverTheAboutWindow();
    void rightButtonPopsUpTheMenu();
    void otherMessagesDoNothing();
    void commandsWhileTheirWindowIsOpen();
    // Qt Test runs the slots in the order declared, so the one that terminates the shared
    // Application comes last.
    void exitEndsTheProgram();

private:
    static void Click(TWirewatchClient& form, intptr_t mouse)
    {
        // The callback is known by the form's own message number; the mouse event travels in the
        // last field.
        TMessage message { form.IconMessage, 0, mouse };
        Application->Guard([&] { form.WndProc(message); });
    }
};

void TestTrayForm::init()
{
    // Runs before each test, so that a box answered in an earlier one can't upset the counts of 0
    // below.
    Application->AnsweredBoxes.clear();
}

void TestTrayForm::startsWithTheDefaultIcon()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n")); // no port: no attempt
    QVERIFY(client.Tray());
    QCOMPARE(client.Tip(), QString("No open connections"));
    // QIcon has no equality operator; copies of one icon share a cache key.
    QCOMPARE(client.Tray()->icon().cacheKey(), client.Main->DefaultIcon.cacheKey());
    QCOMPARE(client.Main->TrayState, int(TrayNone));
    QCOMPARE(client.Main->Disconnect1->text(), QString("Disconnect"));
    QVERIFY(!client.Main->Visible());
    // Registered window messages start at 0xC000, above the ranges for system and private
    // messages.
    QVERIFY(client.Main->IconMessage >= 0xC000);
    for (QIcon icon : { client.Main->DefaultIcon, client.Main->OpenIcon, client.Main->ClosedIcon, client.Main->BrokenIcon })
        QVERIFY(!icon.isNull());
}

void TestTrayForm::doubleClickOpensTheSettings()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    bool shown = false;
    ModalWatcher close([&](QWidget*) {
        shown = true;
        client.Config->SetModalResult(mrOk);
    }, client.Config.get());
    Click(*client.Main, WM_LBUTTONDBLCLK);
    QVERIFY(shown);
}

void TestTrayForm::doubleClickBringsAnOpenDialogForward()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    QWidget* onTopAfterSecondClick = nullptr;
    ModalWatcher clickAgain([&](QWidget*) {
        Click(*client.Main, WM_LBUTTONDBLCLK); // must not open a second dialog
        // Read while the dialog is still open: a second modal window would be the active one here.
        onTopAfterSecondClick = QApplication::activeModalWidget();
        client.Config->SetModalResult(mrOk);
    }, client.Config.get());
    Click(*client.Main, WM_LBUTTONDBLCLK);
    QCOMPARE(onTopAfterSecondClick, client.Config.get());
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
}

void TestTrayForm::doubleClickOverTheAboutWindow()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    bool configAboveAbout = false;
    // The calls nest: the About window opens, its watcher clicks the icon, the dialog opens above
    // it, and this watcher notes that About is still visible and closes the dialog. Only then does
    // the click return and About close.
    ModalWatcher closeConfig([&](QWidget*) {
        configAboveAbout = client.Info->Visible();
        client.Config->SetModalResult(mrOk);
    }, client.Config.get());
    ModalWatcher clickOverAbout([&](QWidget*) {
        Click(*client.Main, WM_LBUTTONDBLCLK);
        client.Info->SetModalResult(mrOk);
    }, client.Info.get());
    client.Main->Whatisthis1->trigger();
    QVERIFY(configAboveAbout);
}

void TestTrayForm::rightButtonPopsUpTheMenu()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    Click(*client.Main, WM_RBUTTONUP);
    // The menu doesn't hold up the click as a modal window does, so the test waits for it to
    // appear.
    QTRY_VERIFY(client.Main->PopupMenu1->isVisible());
    const QStringList captions { "What is this?", "", "Disconnect", "Configure", "", "Exit" };
    QStringList shown;
    for (QAction* item : client.Main->PopupMenu1->actions())
        shown.append(item->text());
    QCOMPARE(shown, captions);
    client.Main->PopupMenu1->hide();
}

void TestTrayForm::otherMessagesDoNothing()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    Click(*client.Main, 0x0201); // button down
    Click(*client.Main, 0x0202); // button up
    Click(*client.Main, 0x0200); // mouse move
    // A double click under the neighbouring number: the message number must match too, not just
    // the mouse event.
    TMessage other { client.Main->IconMessage + 1, 0, WM_LBUTTONDBLCLK };
    client.Main->WndProc(other);
    QVERIFY(!client.Config->Visible());
    QVERIFY(!client.Main->PopupMenu1->isVisible());
}

void TestTrayForm::commandsWhileTheirWindowIsOpen()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    bool nothingMore = false;
    ModalWatcher configure([&](QWidget*) {
        // Triggered from inside the dialog that the same command opened, so the call must come
        // back with that dialog still the active modal window.
        client.Main->Configure1->trigger();
        nothingMore = QApplication::activeModalWidget() == client.Config.get();
        client.Config->SetModalResult(mrOk);
    }, client.Config.get());
    client.Main->Configure1->trigger();
    QVERIFY(nothingMore);

    ModalWatcher about([&](QWidget*) {
        client.Main->Whatisthis1->trigger(); // already open: comes to the front, no error box
        nothingMore = QApplication::activeModalWidget() == client.Info.get();
        client.Info->SetModalResult(mrOk);
    }, client.Info.get());
    client.Main->Whatisthis1->trigger();
    QVERIFY(nothingMore);
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
}

void TestTrayForm::exitEndsTheProgram()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    client.Main->Exit1->trigger();
    QVERIFY(Application->Terminated());
}

WW_TEST_MAIN(TestTrayForm)
#include "tst_trayform.moc"
