/*
 * Drives the server's main, history, configuration and about windows through close requests,
 * minimising, placement and the Enter key, then checks the widgets, the recorded message boxes and
 * the stored settings. Each test builds its own ServerWindows, so only the list of answered boxes
 * in Application is carried from one test to the next. A modal window blocks whoever opens it, so
 * WhenShownModally takes two callbacks: the second opens the window and the first acts while it is
 * shown. Results leave the first callback in captured booleans that are checked afterwards. What
 * the window manager does arrives late, so it is polled for up to XAction::Patience.
 */
#include "ServerWindows.h"
#include "TestApplication.h"
#include "XActions.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

// The server's windows on a real X display under a real window manager
// (openbox), which draws close and minimise buttons on every window whatever
// the program asks for. ctest runs it at several scales of the screen.
class TestServerDesktop : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void closeRequestActsAsTheDialogsClose_data();
    void closeRequestActsAsTheDialogsClose();
    void minimisedHistoryComesBack_data();
    void minimisedHistoryComesBack();
    void minimisedModalWindowComesBackWithItsOwner_data();
    void minimisedModalWindowComesBackWithItsOwner();
    void windowsStayOnTheScreen();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void noControlIsCut();
};

using XAction::Close;
// Lets Close values travel through the meta type system, which is how addColumn and QFETCH pass a
// column's values.
Q_DECLARE_METATYPE(Close)

namespace {

// Gives the raw bytes of the settings file, so that tests can search for exact lines. A file that
// cannot be opened gives an empty array, and the searches then fail instead of the helper.
QByteArray StoredSettings(const ServerWindows& server)
{
    QFile file(HivePath(server.Folder.path()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Text for failure messages: the window with and without its frame. A rectangle at 10,20 that is
// 300 wide and 200 high reads "10,20 300x200".
QString Place(QWidget* window)
{
    const auto text = [](const QRect& r) { return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); };
    return QString(": frame %1, inner %2").arg(text(window->frameGeometry()), text(window->geometry()));
}

} // namespace

// Qt Test runs this before each test function and before each data row. Application outlives them,
// so without the clearing a row would also count the boxes of the rows before it.
void TestServerDesktop::init()
{
    Application->AnsweredBoxes.clear();
}

void TestServerDesktop::closeRequestActsAsTheDialogsClose_data()
{
    QTest::addColumn<Close>("how");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QStringList>("boxes");
    // The whole value as the file holds it: 4321 is 0x10e1, hence dword:000010e1. The row with the
    // wrong port text expects the old port, because that text never becomes a number.
    QTest::addColumn<QByteArray>("storedPort");
    const QString notice = "You must restart the Wirewatch Server before the port settings take effekt.";
    QTest::newRow("title bar button") << Close::TitleBarButton << "4321" << QStringList { notice }
                                      << QByteArray("\"Port\"=dword:000010e1");
    QTest::newRow("Alt+F4") << Close::AltF4 << "4321" << QStringList { notice } << QByteArray("\"Port\"=dword:000010e1");
    // The port box is checked as it is when the Close button is clicked.
    QTest::newRow("Alt+F4 in a wrong port text") << Close::AltF4 << "5001x"
                                                 << QStringList { "Port number has to be an integer value!" }
                                                 << "\"Port\"=" + DwordText(SettingsPort);
}

// A close request stores the settings, with the same checks and boxes, and ends
// the dialog as its Close button does.
void TestServerDesktop::closeRequestActsAsTheDialogsClose()
{
    QFETCH(Close, how);
    QFETCH(QString, portText);
    QFETCH(QStringList, boxes);
    QFETCH(QByteArray, storedPort);
    ServerWindows server(ServerKeyText(CompleteSettings));
    TConfigForm& config = *server.Config;
    server.Main->Show();
    QVERIFY(QTest::qWaitForWindowExposed(server.Main.get(), XAction::Patience));
    // Set before the close request, because the box comes up while the request is handled. Each
    // row expects exactly one box.
    Application->SetNextAnswer(mrOk);

    bool closed = false;
    WhenShownModally(&config, [&] {
        // CompleteSettings has the restriction on, so finding it stored as 0 proves that this
        // close saved, also in the row whose port text is refused.
        config.ClientBox->setChecked(false);
        config.PortEdit->setText(portText);
        // The focus must be in the port box for its own check of the text to take part in the
        // close.
        config.PortEdit->setFocus();
        // A failing QVERIFY leaves only the lambda. closed then stays false, and the check after
        // the dialog ends the test.
        QVERIFY(XAction::RequestClose(&config, how));
        closed = QTest::qWaitFor([&] { return !config.isVisible(); }, XAction::Patience);
    }, [&] { server.Main->ConfigureButton->click(); });

    QVERIFY(closed);
    QStringList shown;
    for (const MessageBoxRecord& box : Application->AnsweredBoxes)
        shown.append(box.Text);
    // Compares the whole list, so a missing box, an extra one or another order fails.
    QCOMPARE(shown, boxes);
    const QByteArray stored = StoredSettings(server);
    QVERIFY2(stored.contains("\"Restricted\"=dword:00000000"), stored.constData());
    QVERIFY2(stored.contains(storedPort), stored.constData());
}

void TestServerDesktop::minimisedHistoryComesBack_data()
{
    QTest::addColumn<bool>("hiddenFirst");
    QTest::newRow("one press") << false;
    QTest::newRow("closed from the taskbar, then shown") << true;
}

// The window manager minimises the history window (openbox minimises the main
// window with it); the user brings the main window back and presses its button.
void TestServerDesktop::minimisedHistoryComesBack()
{
    // In the first row the history is minimised but not hidden, and a single press has to restore
    // it rather than hide it. In the second row it is hidden while minimised, and the press has to
    // undo both.
    QFETCH(bool, hiddenFirst);
    ServerWindows server(ServerKeyText(CompleteSettings));
    TMainForm& main = *server.Main;
    TDebugWindow& history = *server.Debug;
    main.Show();
    QVERIFY(QTest::qWaitForWindowExposed(&main, XAction::Patience));
    QTest::mouseClick(main.ShowHistoryButton, Qt::LeftButton);
    QVERIFY(QTest::qWaitForWindowExposed(&history, XAction::Patience));

    QVERIFY(XAction::Minimise(&history));
    // The window manager carries out the request later. Going on at once could activate the main
    // window before the history is minimised.
    QTRY_VERIFY_WITH_TIMEOUT(history.isMinimized(), XAction::Patience);
    QVERIFY(XAction::Activate(&main));
    QTRY_VERIFY_WITH_TIMEOUT(main.isActiveWindow(), XAction::Patience);
    if (hiddenFirst) {
        QVERIFY(XAction::RequestClose(&history, Close::TitleBarButton));
        // The caption tells that the close has been handled. A click before that would meet a
        // window still counted as shown.
        QTRY_COMPARE_WITH_TIMEOUT(main.ShowHistoryButton->text(), QString("&Show history"), XAction::Patience);
    }
    QTest::mouseClick(main.ShowHistoryButton, Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(!history.isMinimized(), XAction::Patience);
    QVERIFY(QTest::qWaitForWindowExposed(&history, XAction::Patience));
    // Being restored and exposed is not enough: the window could still lie without the keyboard
    // focus behind the main window.
    QTRY_VERIFY_WITH_TIMEOUT(XAction::HasFocus(&history), XAction::Patience);
    QCOMPARE(main.ShowHistoryButton->text(), QString("&Hide history"));
    history.Hide();
}

void TestServerDesktop::minimisedModalWindowComesBackWithItsOwner_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("about window") << "about";
    QTest::newRow("configuration dialog") << "configuration";
}

// While a modal window is open its owner takes no input. If activating the owner did not restore a
// minimised modal window, the user would face a main window that does not react.
void TestServerDesktop::minimisedModalWindowComesBackWithItsOwner()
{
    QFETCH(QString, window);
    ServerWindows server(ServerKeyText(CompleteSettings));
    TMainForm& main = *server.Main;
    // The two branches have different pointer types. Casting one to TForm* gives the conditional a
    // common type.
    TForm* modal = window == "about" ? static_cast<TForm*>(server.Info.get()) : server.Config.get();
    QPushButton* opener = window == "about" ? main.AboutButton : main.ConfigureButton;
    main.Show();
    QVERIFY(QTest::qWaitForWindowExposed(&main, XAction::Patience));

    bool back = false;
    WhenShownModally(modal, [&] {
        // Openbox may give the main window the focus at once, which already brings
        // the modal window back.
        QVERIFY(XAction::Minimise(modal));
        QVERIFY(XAction::Activate(&main));
        back = QTest::qWaitFor([&] { return !modal->isMinimized() && XAction::HasFocus(modal); }, XAction::Patience);
    }, [&] { opener->click(); });
    QVERIFY2(back, "the modal window is in view and active again");
}

// At the designed place where it fits, else moved inside the screen's free
// area. Qt gives the frame in whole logical pixels: a border thinner than one
// may round to a pixel beyond the area. Qt learns the frame late, and on a busy
// machine may keep a frame that does not even hold the window: the window's
// own area is what must be in view.
void TestServerDesktop::windowsStayOnTheScreen()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    const QRect area = server.Main->screen()->availableGeometry();
    // The inner area must lie fully inside, the frame only within one pixel, and the frame counts
    // only if it holds the window. With an area starting at 0,0 and a window at x 0, a frame at x
    // -1 passes and one at x -2 fails. It polls, because the window may still be moved after it is
    // shown.
    const auto inside = [area](QWidget* window) {
        return QTest::qWaitFor([&] {
            const QRect frame = window->frameGeometry();
            return area.contains(window->geometry())
                && (!frame.contains(window->geometry()) || area.adjusted(-1, -1, 1, 1).contains(frame));
        }, XAction::Patience);
    };
    const QPoint designed(369, 162);
    server.Main->Show();
    server.Debug->Show();
    for (QWidget* window : { static_cast<QWidget*>(server.Main.get()), static_cast<QWidget*>(server.Debug.get()) }) {
        QVERIFY(QTest::qWaitForWindowExposed(window, XAction::Patience));
        QVERIFY2(inside(window), qPrintable(window->windowTitle() + Place(window)));
    }
    // The designed place is demanded only where the whole frame fits there. A frame 600 wide at x
    // 369 needs an area reaching to 969 logical pixels; on a smaller one the check above is all
    // that holds.
    if (area.contains(QRect(designed, server.Debug->frameGeometry().size())))
        QCOMPARE(server.Debug->pos(), designed);

    // Modal windows cannot be open side by side like the two above, so each is opened, measured
    // inside the callback and ended before the next.
    for (TForm* modal : { static_cast<TForm*>(server.Config.get()), static_cast<TForm*>(server.Info.get()) }) {
        bool placed = false;
        WhenShownModally(modal, [&] { placed = inside(modal); }, [&] { modal->ShowModal(); });
        QVERIFY2(placed, qPrintable(modal->windowTitle() + Place(modal)));
    }
    server.Debug->Hide();
}

void TestServerDesktop::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::newRow("Show history, Return") << "history" << int(Qt::Key_Return);
    QTest::newRow("Show history, keypad Enter") << "history" << int(Qt::Key_Enter);
    QTest::newRow("About, Return") << "about" << int(Qt::Key_Return);
    QTest::newRow("about window's OK, Return") << "OK" << int(Qt::Key_Return);
    QTest::newRow("configuration's Close, Return") << "Close" << int(Qt::Key_Return);
}

void TestServerDesktop::enterPressesTheFocusedButton()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    ServerWindows server(ServerKeyText(CompleteSettings));
    TMainForm& main = *server.Main;
    main.Show();
    // Waits for the active window, not just an exposed one, since setFocus gives a widget the
    // keyboard focus only in an active window.
    QVERIFY(QTest::qWaitForWindowActive(&main, XAction::Patience));
    const auto press = [key](QPushButton* target) {
        target->setFocus();
        // Qt reports the Enter key of the number pad with the keypad modifier and the main Return
        // key without it, so the simulated press does the same.
        QTest::keyClick(target, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    };

    if (button == "history") {
        press(main.ShowHistoryButton);
        QVERIFY(server.Debug->Visible());
        server.Debug->Hide();
    } else if (button == "about") {
        bool opened = false;
        // The first callback runs only if the key press really opened the window, so opened stands
        // for the press having worked.
        WhenShownModally(server.Info.get(), [&] { opened = true; }, [&] { press(main.AboutButton); });
        QVERIFY(opened);
    } else {
        TForm* modal = button == "OK" ? static_cast<TForm*>(server.Info.get()) : server.Config.get();
        QPushButton* target = button == "OK" ? server.Info->Button1 : server.Config->CloseButton;
        bool ended = false;
        // Here the dialog is opened directly, as only the key inside it is tested. keyClick
        // delivers the key before it returns, so the visibility can be read at once without
        // waiting.
        WhenShownModally(modal, [&] {
            press(target);
            ended = !modal->isVisible();
        }, [&] { modal->ShowModal(); });
        QVERIFY(ended);
    }
}

void TestServerDesktop::noControlIsCut()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    // The result names the controls that are cut and serves as the failure message; empty means
    // that none is.
    const QString cut = CutControlsOnScreen({ server.Main.get(), server.Config.get(), server.Info.get(), server.Debug.get() });
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
}

WW_OPENBOX_TEST_MAIN(TestServerDesktop)

#include "tst_serverdesktop.moc"
