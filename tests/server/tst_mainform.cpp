/*
 * Tests the server's main window: how it counts connected lines, turns a poll into a line status
 * with label and icon, starts its timer from stored settings, asks before quitting, and shows or
 * hides the history. The fake lines in server.Lines take the place of the remote access service,
 * so a test fills them first and then calls the count or the timer's handler directly; one test
 * waits for the real timer instead. Questions get their answer through Application before the
 * click or close that raises them.
 */
#include "DescriptorShortage.h"
#include "ServerWindows.h"
#include "TestApplication.h"

#include "Controls.h"
#include "Icons.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWindow>

using Lines = QList<FakeRemoteAccess::State>;
Q_DECLARE_METATYPE(Lines)

class TestMainForm : public QObject
{
    Q_OBJECT
private slots:
    void countsConnectedLines_data();
    void countsConnectedLines();
    void countsLinesOfASimulatedLinesFile();
    void pollFollowsTheLine_data();
    void pollFollowsTheLine();
    void firstPollComesOneIntervalAfterStart();
    void startupStartsTheTimer_data();
    void startupStartsTheTimer();
    void exitAsksOnce_data();
    void exitAsksOnce();
    void closeRequestAsks_data();
    void closeRequestAsks();
    void historyButtonTogglesTheWindow_data();
    void historyButtonTogglesTheWindow();
    void historyKeepsTheNewestLines();
};

// enumResult is the code the fake gives for listing the connections, 0 meaning success. The zeros
// are written 0u because a row's value must have exactly the type of its column.
void TestMainForm::countsConnectedLines_data()
{
    QTest::addColumn<Lines>("lines");
    QTest::addColumn<uint32_t>("enumResult");
    QTest::addColumn<int>("count");
    using S = FakeRemoteAccess::State;
    QTest::newRow("none") << Lines {} << 0u << 0;
    QTest::newRow("one connected among several") << Lines { S::Dialing, S::Connected, S::Dialing } << 0u << 1;
    QTest::newRow("two connected") << Lines { S::Connected, S::Connected } << 0u << 2;
    // One failing query makes the whole result 0, not 1 for the line that is connected.
    QTest::newRow("a failing status query") << Lines { S::Connected, S::StatusFails } << 0u << 0;
    QTest::newRow("ten") << Lines(10, S::Connected) << 0u << 10;
    // Eleven lines give 0, not 10: past ten the count is given up rather than cut off.
    QTest::newRow("more than ten") << Lines(11, S::Connected) << 0u << 0;
    QTest::newRow("enumeration fails") << Lines { S::Connected } << ERROR_RASMAN_CANNOT_INITIALIZE << 0;
    // LinesUnknown is a result of its own, so that the caller can tell the server's own lack of
    // resources from a closed line.
    QTest::newRow("server out of descriptors") << Lines { S::Connected } << ERROR_NOT_ENOUGH_MEMORY << LinesUnknown;
}

void TestMainForm::countsConnectedLines()
{
    QFETCH(Lines, lines);
    QFETCH(uint32_t, enumResult);
    QFETCH(int, count);
    ServerWindows server(ServerKeyText(CompleteSettings));
    server.Lines.Connections = lines;
    server.Lines.EnumResult = enumResult;
    QCOMPARE(server.Main->CountConnectedLines(), count);
}

void TestMainForm::countsLinesOfASimulatedLinesFile()
{
    QTemporaryDir folder;
    const QString path = folder.filePath("lines");
    ReplaceFile(path, "office modem dialing\nmobile connected\n\n");
    qputenv("WIREWATCH_LINES", path.toLocal8Bit());
    // This form works on SystemRemoteAccess, not on the fake, so WIREWATCH_LINES has to name the
    // file before the form is used.
    TMainForm form(SystemRemoteAccess());
    QCOMPARE(form.CountConnectedLines(), 1);
    // The same form now finds the new text, so the file is read again for this count. The line
    // that is gone brings the result to 0 although office is connected, as a failing status query
    // does with the fake.
    ReplaceFile(path, "mobile gone\noffice connected\n");
    QCOMPARE(form.CountConnectedLines(), 0);

    // A process without a free descriptor cannot tell; a missing file is a service that cannot be asked.
    ReplaceFile(path, "mobile connected\n");
    {
        // The shortage lasts only as long as this object; after the block the same file gives 1
        // again.
        const DescriptorShortage shortage;
        QVERIFY(shortage.Lowered);
        QCOMPARE(form.CountConnectedLines(), LinesUnknown);
    }
    QCOMPARE(form.CountConnectedLines(), 1);
    QFile::remove(path);
    QCOMPARE(form.CountConnectedLines(), 0);
    qunsetenv("WIREWATCH_LINES");
}

// Every row of the line-status table: the status before the tick and what the
// poll finds give the status after and whether label and icon are set.
void TestMainForm::pollFollowsTheLine_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("lineUp");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("shown"); // empty: label and icon untouched
    QTest::addColumn<uint32_t>("enumResult");
    // From unknown, either finding counts as a change, so even a closed line sets label and icon.
    QTest::newRow("unknown, up") << int(LineUnknown) << true << int(LineOpen) << "Lines open" << 0u;
    QTest::newRow("unknown, down") << int(LineUnknown) << false << int(LineClosed) << "Lines closed" << 0u;
    QTest::newRow("open, up") << int(LineOpen) << true << int(LineOpen) << "" << 0u;
    QTest::newRow("open, down") << int(LineOpen) << false << int(LineClosed) << "Lines closed" << 0u;
    QTest::newRow("closed, up") << int(LineClosed) << true << int(LineOpen) << "Lines open" << 0u;
    QTest::newRow("closed, down") << int(LineClosed) << false << int(LineClosed) << "" << 0u;
    // The fake holds a connected line, but the failed enumeration counts 0 lines, which the poll
    // takes as closed.
    QTest::newRow("open, service gone") << int(LineOpen) << true << int(LineClosed) << "Lines closed"
                                        << ERROR_RASMAN_CANNOT_INITIALIZE;
    // The server's own shortage says nothing about the line.
    QTest::newRow("open, server short") << int(LineOpen) << true << int(LineOpen) << "" << ERROR_NOT_ENOUGH_MEMORY;
    QTest::newRow("unknown, server short")
        << int(LineUnknown) << true << int(LineUnknown) << "" << ERROR_NOT_ENOUGH_MEMORY;
}

// Marks label and icon with values of its own, runs a single tick by hand, and then tells from the
// marks whether the tick wrote to them.
void TestMainForm::pollFollowsTheLine()
{
    QFETCH(int, before);
    QFETCH(bool, lineUp);
    QFETCH(int, after);
    QFETCH(QString, shown);
    QFETCH(uint32_t, enumResult);
    ServerWindows server(ServerKeyText(CompleteSettings));
    TMainForm& main = *server.Main;
    QVERIFY(!main.OpenIcon.isNull() && !main.ClosedIcon.isNull());
    // With equal keys the icon check at the end could not tell open from closed.
    QVERIFY(main.OpenIcon.cacheKey() != main.ClosedIcon.cacheKey());

    const QIcon untouched = LoadIconResource("MAINICON");
    Application->SetIcon(untouched);
    main.ConnectionLabel->setText("untouched");
    main.LineStatus = before;
    server.Lines.Connections = { lineUp ? FakeRemoteAccess::Connected : FakeRemoteAccess::Dialing };
    server.Lines.EnumResult = enumResult;

    main.RasTimerTimer();

    QCOMPARE(main.LineStatus, after);
    if (shown.isEmpty()) {
        QCOMPARE(main.ConnectionLabel->text(), QString("untouched"));
        QCOMPARE(Application->Icon().cacheKey(), untouched.cacheKey());
    } else {
        QCOMPARE(main.ConnectionLabel->text(), shown);
        // QIcon has no comparison operator, so the icons are compared by cache key, which copies
        // share.
        QCOMPARE(Application->Icon().cacheKey(), (after == LineOpen ? main.OpenIcon : main.ClosedIcon).cacheKey());
    }
}

// Whatever is queued when this is called has run when it returns.
static bool RunQueuedEvents()
{
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    return QTest::qWaitFor([&] { return ran; });
}

// With the line up from the first moment, nothing is polled before the interval
// has run out once, at start-up and at every later start of the timer.
void TestMainForm::firstPollComesOneIntervalAfterStart()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TMainForm& main = *server.Main;
    server.Lines.Connections = { FakeRemoteAccess::Connected };
    QVERIFY(RunQueuedEvents());
    QCOMPARE(main.LineStatus, int(LineUnknown));
    QCOMPARE(main.ConnectionLabel->text(), QString("Lines closed"));
    QVERIFY(main.RasTimer->Active());
    QVERIFY2(main.RasTimer->RemainingTime() > 4000, qPrintable(QString::number(main.RasTimer->RemainingTime())));

    // Setting the interval starts the timer anew. The queued events run at once and must hold no
    // tick; only the wait after them lets the 100 ms run out.
    main.RasTimer->SetInterval(100);
    QVERIFY(RunQueuedEvents());
    QCOMPARE(main.LineStatus, int(LineUnknown));
    QTRY_COMPARE(main.LineStatus, int(LineOpen));
    QCOMPARE(main.ConnectionLabel->text(), QString("Lines open"));
}

// The main window starts the timer with the stored interval; the dialog's spin box
// then restarts it whenever the interval, held to 1..600, is not its initial 1.
void TestMainForm::startupStartsTheTimer_data()
{
    QTest::addColumn<QByteArray>("hive");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("ticking");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("spinValue");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<bool>("dialogAtStart");
    const QByteArray storedPort = "\"Port\"=" + DwordText(SettingsPort) + "\r\n";
    const QString portText = QString::number(SettingsPort);
    // timer is the value's eight hexadecimal digits, and port is a whole line of the key, or empty
    // to leave the port out.
    auto settings = [&](const char* timer, const QByteArray& port) {
        return ServerKeyText(QByteArray("\"Restricted\"=dword:00000000\r\n\"Timer\"=dword:") + timer + "\r\n" + port);
    };
    QTest::newRow("5 seconds") << settings("00000005", storedPort) << true << true << 5000 << 5 << portText
                               << false;
    QTest::newRow("1 second") << settings("00000001", storedPort) << true << true << 1000 << 1 << portText
                              << false;
    // The stored 0 reaches the timer and keeps it off. The spin box holds it to 1, its initial
    // value, so nothing starts the timer again.
    QTest::newRow("0 never ticks") << settings("00000000", storedPort) << true << false << 0 << 1 << portText
                                   << false;
    // Hexadecimal 2bc is 700; held to 600 by the spin box, it restarts the timer with 600 * 1000 =
    // 600000 ms.
    QTest::newRow("above 600 runs at 600")
        << settings("000002bc", storedPort) << true << true << 600000 << 600 << portText << false;
    // Without a port the settings count as not loaded: the dialog comes up, and the timer stays
    // off at 5000 ms although a Timer value is stored.
    QTest::newRow("1 second and no port") << settings("00000001", "") << true << false << 5000 << 1 << "5001"
                                          << true;
    // A reachable but empty key runs on the defaults, 5 seconds and port 5001. An unreachable one
    // leaves the timer off, the spin box at 1 and the port at 0.
    QTest::newRow("first start") << QByteArray() << true << true << 5000 << 5 << "5001" << true;
    QTest::newRow("key unreachable") << QByteArray() << false << false << 5000 << 1 << "0" << true;
}

void TestMainForm::startupStartsTheTimer()
{
    QFETCH(QByteArray, hive);
    QFETCH(bool, reachable);
    QFETCH(bool, ticking);
    QFETCH(int, interval);
    QFETCH(int, spinValue);
    QFETCH(QString, portText);
    QFETCH(bool, dialogAtStart);
    ServerWindows server(hive, reachable);
    QCOMPARE(server.Main->RasTimer->Active(), ticking);
    QCOMPARE(server.Main->RasTimer->Interval(), interval);
    QCOMPARE(server.Config->SecSpinEdit->value(), spinValue);
    QCOMPARE(server.Config->PortEdit->text(), portText);
    QCOMPARE(server.ConfigShownAtStart, dialogAtStart);
    QCOMPARE(server.Main->SettingsLoaded, !dialogAtStart);
    // More than half the interval must be left, for example over 500 of 1000 ms, which shows that
    // the timer was started afresh with this interval.
    if (ticking)
        QVERIFY(server.Main->RasTimer->RemainingTime() > interval / 2);
}

void TestMainForm::exitAsksOnce_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("terminated");
    QTest::newRow("yes") << int(mrYes) << true;
    QTest::newRow("no") << int(mrNo) << false;
}

void TestMainForm::exitAsksOnce()
{
    QFETCH(int, answer);
    QFETCH(bool, terminated);
    ServerWindows server(ServerKeyText(CompleteSettings));
    Application->AnsweredBoxes.clear();
    // The answer has to be in place before the click, because the click returns only when the
    // question has been answered.
    Application->SetNextAnswer(BoxAnswer(answer));
    server.Main->ExitButton->click();
    QCOMPARE(Application->Terminated(), terminated);
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    const MessageBoxRecord box = Application->AnsweredBoxes.front();
    QCOMPARE(box.Text, QString("Do you really want to quit the server?"));
    QCOMPARE(box.Caption, QString("Sure?"));
    QVERIFY(box.Icon == BoxIcon::Question && box.Buttons == BoxButtons::YesNo);
}

void TestMainForm::closeRequestAsks_data()
{
    // The same two rows apply: a close request has to end as the Exit button does.
    exitAsksOnce_data();
}

void TestMainForm::closeRequestAsks()
{
    QFETCH(int, answer);
    QFETCH(bool, terminated);
    ServerWindows server(ServerKeyText(CompleteSettings));
    server.Main->Show();
    Application->AnsweredBoxes.clear();
    Application->SetNextAnswer(BoxAnswer(answer));
    server.Main->close();
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    QCOMPARE(Application->AnsweredBoxes.front().Text, QString("Do you really want to quit the server?"));
    QCOMPARE(Application->Terminated(), terminated);
    QCOMPARE(server.Main->Visible(), !terminated);
    // Closing stops the polling: no tick is handled after it.
    QCOMPARE(server.Main->RasTimer->Active(), !terminated);
}

enum class HistoryHidden { ByMainButton, ByHideButton, ByWindowClose };
Q_DECLARE_METATYPE(HistoryHidden)

void TestMainForm::historyButtonTogglesTheWindow_data()
{
    QTest::addColumn<HistoryHidden>("hiddenBy");
    QTest::newRow("main window's button") << HistoryHidden::ByMainButton;
    QTest::newRow("Hide button") << HistoryHidden::ByHideButton;
    // Alt+F4 or a title-bar button: the close request reaches the window as the
    // window manager's would.
    QTest::newRow("window manager's close") << HistoryHidden::ByWindowClose;
}

// However the window was hidden, the button names what it will do next, and
// one click shows the window again with every line kept.
void TestMainForm::historyButtonTogglesTheWindow()
{
    QFETCH(HistoryHidden, hiddenBy);
    ServerWindows server(ServerKeyText(CompleteSettings));
    QPushButton* button = server.Main->ShowHistoryButton;
    QCOMPARE(button->text(), QString("&Show history"));
    // Added before the window was ever shown, so the memo has to take the line over on showing.
    server.Debug->AddLine("kept while hidden");

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(QTest::qWaitForWindowExposed(server.Debug.get()));
    QCOMPARE(button->text(), QString("&Hide history"));

    switch (hiddenBy) {
    case HistoryHidden::ByMainButton: QTest::mouseClick(button, Qt::LeftButton); break;
    case HistoryHidden::ByHideButton: QTest::mouseClick(server.Debug->HideButton, Qt::LeftButton); break;
    // windowHandle is null until the widget has a native window, which the first show has created.
    case HistoryHidden::ByWindowClose: QVERIFY(server.Debug->windowHandle()->close()); break;
    }
    QTRY_VERIFY(!server.Debug->Visible());
    QCOMPARE(button->text(), QString("&Show history"));

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(server.Debug->Visible());
    QCOMPARE(button->text(), QString("&Hide history"));
    QCOMPARE(server.Debug->HistoryMemo->toPlainText(), QString("kept while hidden"));
}

// The newest lines stay, whether they came while the window was hidden or shown,
// and those that came while it was hidden are all in the memo once it is shown.
void TestMainForm::historyKeepsTheNewestLines()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TDebugWindow& debug = *server.Debug;
    const auto shown = [&] { return debug.HistoryMemo->toPlainText().split('\n'); };
    const auto numbered = [](int first, int last) {
        QStringList lines;
        for (int i = first; i <= last; ++i)
            lines.append(QString("line %1").arg(i));
        return lines;
    };
    for (const QString& line : numbered(0, 10001))
        debug.AddLine(line);
    QCOMPARE(debug.Lines(), numbered(2, 10001));

    debug.Show();
    QCOMPARE(shown(), numbered(2, 10001));
    debug.AddLine("line 10002");
    QCOMPARE(shown(), numbered(3, 10002));

    debug.Hide();
    for (const QString& line : numbered(10003, 10007))
        debug.AddLine(line);
    QCOMPARE(debug.Lines(), numbered(8, 10007));
    debug.Show();
    QCOMPARE(shown(), numbered(8, 10007));

    // Clear has to empty the kept lines as well as the memo, or old lines would come back with the
    // next show.
    debug.ClearButton->click();
    debug.Hide();
    debug.AddLine("after the clear");
    QCOMPARE(debug.Lines(), QStringList { "after the clear" });
    debug.Show();
    QCOMPARE(shown(), QStringList { "after the clear" });
}

WW_TEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
