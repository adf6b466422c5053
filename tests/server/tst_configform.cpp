/*
 * Works the server's configuration dialog through its widgets and checks the address list, the
 * port box and the poll interval. Each test builds its own set of server windows from a settings
 * text with the restriction on, two addresses, an interval of 5 seconds and a free port. It then
 * sets texts, clicks or moves the focus, and compares the widgets with the main form, the settings
 * file or the message boxes on record. Where a box may come up, its answer is set before the step
 * that could show it.
 */
#include "ServerWindows.h"
#include "TestApplication.h"

#include "Controls.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QWheelEvent>

class TestConfigForm : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void addRuleKeepsAddressesUnique();
    void removeDeletesTheSelectedEntry();
    void restrictionSwitchesTheControls();
    void portTextIsChecked_data();
    void portTextIsChecked();
    void leavingThePortBoxChecksIt();
    void destroyingTheDialogInThePortBoxChecksNothing();
    void lateCloseRequestStoresNothing();
    void spinMovesOnlyByArrowsAndUpDownKeys_data();
    void spinMovesOnlyByArrowsAndUpDownKeys();
};

void TestConfigForm::init()
{
    // The record belongs to the application object, which outlives the windows of a single test,
    // so boxes of an earlier test would be counted here.
    Application->AnsweredBoxes.clear();
}

void TestConfigForm::addRuleKeepsAddressesUnique()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TConfigForm& config = *server.Config;
    QVERIFY(config.ClientBox->isChecked());
    // The address box starts out empty, and an empty text cannot be added.
    QVERIFY(!config.AddButton->isEnabled());

    config.ClientEdit->setText("host.lan");
    QVERIFY(config.AddButton->isEnabled());
    config.AddButton->click();
    // The new entry follows the two from the settings, at index 2. Its text stays in the box and
    // is now a duplicate, which is why Add goes off.
    QCOMPARE(config.ClientListBox->count(), 3);
    QCOMPARE(config.ClientListBox->item(2)->text(), QString("host.lan"));
    QCOMPARE(config.ClientEdit->text(), QString("host.lan"));
    QVERIFY(!config.AddButton->isEnabled());

    config.ClientEdit->setText("HOST.LAN");
    QVERIFY2(!config.AddButton->isEnabled(), "entries compare without regard to case");
    config.ClientEdit->setText("10.0.0.1");
    QVERIFY(!config.AddButton->isEnabled());
    config.ClientEdit->setText("10.0.0.3");
    QVERIFY(config.AddButton->isEnabled());
    config.ClientEdit->setText("");
    QVERIFY(!config.AddButton->isEnabled());
}

// Through the mouse, as the user selects: after a removal no entry is selected,
// so the next click on any entry selects it and enables Remove again.
void TestConfigForm::removeDeletesTheSelectedEntry()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TConfigForm& config = *server.Config;
    // The list has to be laid out on screen before the rectangles of its entries can serve as
    // targets for the mouse.
    config.Show();
    QVERIFY(QTest::qWaitForWindowExposed(&config));
    QListWidget& list = *config.ClientListBox;
    auto clickRow = [&](int row) {
        // visualItemRect is relative to the viewport, so the click goes there and not to the list
        // widget around it.
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(row)).center());
    };
    QVERIFY(!config.RemoveButton->isEnabled());

    clickRow(0);
    QVERIFY(config.RemoveButton->isEnabled());
    QTest::mouseClick(config.RemoveButton, Qt::LeftButton);
    QCOMPARE(list.count(), 1);
    QCOMPARE(list.item(0)->text(), QString("10.0.0.2"));
    QVERIFY(!config.RemoveButton->isEnabled());
    QCOMPARE(list.selectedItems().size(), 0);

    // A disabled button takes no click, so the handler is called directly: with nothing selected
    // it must leave the list as it is.
    config.RemoveButtonClick();
    QCOMPARE(list.count(), 1);

    clickRow(0);
    QVERIFY2(config.RemoveButton->isEnabled(), "the click selects the entry that is left");
    QTest::mouseClick(config.RemoveButton, Qt::LeftButton);
    QCOMPARE(list.count(), 0);
    config.Hide();
}

void TestConfigForm::restrictionSwitchesTheControls()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TConfigForm& config = *server.Config;
    // A selected entry and an address that is not in the list yet, so that both Remove and Add
    // have a reason to be enabled once the restriction is back on.
    config.ClientListBox->setCurrentRow(1);
    config.ClientEdit->setText("10.0.0.9");

    config.ClientBox->setChecked(false);
    for (QWidget* control : { (QWidget*)config.ClientListBox, (QWidget*)config.ClientEdit,
             (QWidget*)config.AddButton, (QWidget*)config.RemoveButton })
        QVERIFY(!control->isEnabled());
    // Lifting the restriction disables the controls but keeps the addresses.
    QCOMPARE(config.ClientListBox->count(), 2);

    config.ClientBox->setChecked(true);
    QVERIFY(config.ClientListBox->isEnabled());
    QVERIFY(config.ClientEdit->isEnabled());
    QVERIFY(config.AddButton->isEnabled());
    QVERIFY2(config.RemoveButton->isEnabled(), "an entry is still selected");
}

void TestConfigForm::portTextIsChecked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    // A text passes when it is written just as the number itself would be: "05001" stands for
    // 5001, which has no leading zero, and is refused. The range is not part of this check, so -1
    // and 99999 pass.
    QTest::newRow("port") << "5002" << true;
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("negative") << "-1" << true;
    QTest::newRow("beyond TCP ports") << "99999" << true;
    QTest::newRow("leading zero") << "05001" << false;
    QTest::newRow("trailing letter") << "5001x" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("plus sign") << "+5001" << false;
    QTest::newRow("leading blank") << " 5001" << false;
}

void TestConfigForm::portTextIsChecked()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    ServerWindows server(ServerKeyText(CompleteSettings));
    // Differs from the port in the settings, so the 4321 expected after a refusal shows that the
    // box is refilled from the main form and not from the file.
    server.Main->ServerPort = 4321;
    server.Config->PortEdit->setText(text);
    Application->SetNextAnswer(mrOk);
    // Calls the handler directly, so this test depends neither on a visible window nor on the
    // focus.
    server.Config->PortEditExit();

    if (accepted) {
        QCOMPARE(server.Config->PortEdit->text(), text);
        QCOMPARE(Application->AnsweredBoxes.size(), 0);
        Application->AnsweredBoxes.clear();
        return;
    }
    QCOMPARE(server.Config->PortEdit->text(), QString("4321"));
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    const MessageBoxRecord box = Application->AnsweredBoxes.front();
    QCOMPARE(box.Text, QString("Port number has to be an integer value!"));
    QCOMPARE(box.Caption, QString("Error"));
    QVERIFY(box.Icon == BoxIcon::Information && box.Buttons == BoxButtons::Ok);
}

void TestConfigForm::leavingThePortBoxChecksIt()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TConfigForm& config = *server.Config;
    config.Show();
    // The port box can take the focus only in an active window, and without the focus it could not
    // lose it below.
    QVERIFY(QTest::qWaitForWindowActive(&config));
    config.PortEdit->setFocus();
    QTRY_VERIFY(config.PortEdit->hasFocus());
    config.PortEdit->setText("5001x");
    // The change of focus is what triggers the check, so the answer has to be ready before it.
    Application->SetNextAnswer(mrOk);
    config.SecSpinEdit->setFocus();
    QTRY_COMPARE(Application->AnsweredBoxes.size(), 1);
    // ServerPort was left alone here, so the box returns to the port from the settings.
    QCOMPARE(config.PortEdit->text(), QString::number(SettingsPort));
    config.Hide();
}

// A dialog can be destroyed while its port box still holds the focus: a window
// system that activates the dialog late, after it was hidden, gives the box the
// focus again. The destruction takes it away, but the dialog that would check
// the text is gone by then.
void TestConfigForm::destroyingTheDialogInThePortBoxChecksNothing()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    server.Config->PortEdit->setText("5001x");
    QApplication::setActiveWindow(server.Config.get());
    server.Config->PortEdit->setFocus();
    // Without the focus in the box its destruction would take nothing away, and the test would
    // prove nothing.
    QVERIFY(server.Config->PortEdit->hasFocus());
    Application->SetNextAnswer(mrOk);
    // Only the dialog is destroyed; the main form it was built on and the other windows live on
    // until the end of the test.
    server.Config.reset();
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
}

// A window manager's close request that arrives after the dialog has ended
// (a second Alt+F4, a close from the taskbar) stores nothing and asks nothing.
void TestConfigForm::lateCloseRequestStoresNothing()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    // The dialog was already ended once while the windows were being created, so the close below
    // comes late. The new text would show up in the file if it were stored.
    server.Config->PortEdit->setText("4321");
    Application->SetNextAnswer(mrOk);
    server.Config->close();
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
    QFile hive(HivePath(server.Folder.path()));
    QVERIFY(hive.open(QIODevice::ReadOnly));
    // 4321 is 10e1 in hexadecimal, and the settings file writes a dword with eight digits.
    QVERIFY(!hive.readAll().contains("000010e1"));
    Application->AnsweredBoxes.clear();
}

// How the user can try to change the interval; an arrow is clicked where the
// style draws it.
enum class SpinInput { UpArrow, DownArrow, UpKey, DownKey, PageUp, PageDown, WheelUp, WheelDown, Digit };
// Lets the enumeration travel through a test data column and QFETCH. It has to stand outside any
// function, before the first use as a column type.
Q_DECLARE_METATYPE(SpinInput)

static void Apply(TCSpinEdit& spin, SpinInput input)
{
    // Asks the style where it draws the arrow. The option describes the spin box with frame, edit
    // field and both arrows, because the style computes the rectangle from it, and the click goes
    // to the centre.
    auto clickArrow = [&](QStyle::SubControl arrow) {
        QStyleOptionSpinBox option;
        option.initFrom(&spin);
        option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField | QStyle::SC_SpinBoxUp
            | QStyle::SC_SpinBoxDown;
        option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        const QPoint at = spin.style()->subControlRect(QStyle::CC_SpinBox, &option, arrow, &spin).center();
        QTest::mouseClick(&spin, Qt::LeftButton, {}, at);
    };
    auto wheel = [&](int angle) {
        const QPointF at = QRectF(spin.rect()).center();
        QWheelEvent event(at, spin.mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        // Sent straight to the spin box, so the position of the real pointer plays no part.
        QApplication::sendEvent(&spin, &event);
    };
    switch (input) {
    case SpinInput::UpArrow: return clickArrow(QStyle::SC_SpinBoxUp);
    case SpinInput::DownArrow: return clickArrow(QStyle::SC_SpinBoxDown);
    case SpinInput::UpKey: return QTest::keyClick(&spin, Qt::Key_Up);
    case SpinInput::DownKey: return QTest::keyClick(&spin, Qt::Key_Down);
    case SpinInput::PageUp: return QTest::keyClick(&spin, Qt::Key_PageUp);
    case SpinInput::PageDown: return QTest::keyClick(&spin, Qt::Key_PageDown);
    // 120 is one notch of a usual wheel: the angle is counted in eighths of a degree, which makes
    // 15 degrees.
    case SpinInput::WheelUp: return wheel(120);
    case SpinInput::WheelDown: return wheel(-120);
    case SpinInput::Digit: return QTest::keyClick(&spin, Qt::Key_7);
    }
}

void TestConfigForm::spinMovesOnlyByArrowsAndUpDownKeys_data()
{
    QTest::addColumn<SpinInput>("input");
    QTest::addColumn<int>("value"); // from 5
    QTest::newRow("up arrow") << SpinInput::UpArrow << 6;
    QTest::newRow("down arrow") << SpinInput::DownArrow << 4;
    QTest::newRow("Up key") << SpinInput::UpKey << 6;
    QTest::newRow("Down key") << SpinInput::DownKey << 4;
    // By default a Qt spin box moves ten steps on PageUp and PageDown, one step on a wheel notch,
    // and takes typed digits. The 5 in these rows says that all of this is ignored.
    QTest::newRow("PageUp") << SpinInput::PageUp << 5;
    QTest::newRow("PageDown") << SpinInput::PageDown << 5;
    QTest::newRow("wheel up") << SpinInput::WheelUp << 5;
    QTest::newRow("wheel down") << SpinInput::WheelDown << 5;
    QTest::newRow("typed digit") << SpinInput::Digit << 5;
}

// Each change restarts the poll timer with the new interval; what changes
// nothing leaves the timer alone. The interval is stored only at Close.
void TestConfigForm::spinMovesOnlyByArrowsAndUpDownKeys()
{
    QFETCH(SpinInput, input);
    QFETCH(int, value);
    ServerWindows server(ServerKeyText(CompleteSettings));
    TConfigForm& config = *server.Config;
    TTimer& timer = *server.Main->RasTimer;
    config.Show();
    // The arrows are clicked by position, so the window has to be shown and laid out first.
    QVERIFY(QTest::qWaitForWindowExposed(&config));
    QCOMPARE(config.SecSpinEdit->value(), 5);
    // Stopped by hand, so a timer that runs afterwards can only have been started by the change.
    timer.SetEnabled(false);

    Apply(*config.SecSpinEdit, input);

    QCOMPARE(config.SecSpinEdit->value(), value);
    QCOMPARE(timer.Active(), value != 5);
    if (value != 5)
        QCOMPARE(timer.Interval(), value * 1000);
    // Still the value from the settings, although the box and the timer may have moved on to 4 or
    // 6.
    QCOMPARE(server.Main->PollSeconds, 5);
    config.Hide();
}

WW_TEST_MAIN(TestConfigForm)
#include "tst_configform.moc"
