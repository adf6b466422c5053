/*
 * Runs the client against local TCP servers and checks how its tray icon, menu text, settings
 * dialog and message boxes follow a connection from the first attempt through status messages to
 * its loss and replacement. Most tests start from Connected, which holds a server and a client
 * already linked to it, then act on one side and watch the other. Effects that pass through the
 * socket or the timer need the event loop and are awaited with the QTRY macros; those due within
 * the call itself are compared directly. Boxes mostly get their answers queued in advance, while
 * BoxesByHand keeps them really open so that a step can run underneath.
 */
#include "ConnectedClient.h"
#include "TestApplication.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace {

// Answers the message boxes as they come up, as a user would, and runs the step
// while the first one is open.
struct BoxesByHand
{
    // The boxes' texts in the order they came up; the size also tells which box is the first.
    QStringList Texts;

    explicit BoxesByHand(std::function<void()> whileFirstIsOpen)
    {
        // This switch is global and holds until the destructor resets it, so the object has to
        // live as long as boxes may come up.
        BoxesAnsweredByHand = true;
        // The lambda keeps this pointer without a context object. That holds because Poll is a
        // member: the connection ends when the timer is destroyed along with the struct.
        QObject::connect(&Poll, &QTimer::timeout, [this, whileFirstIsOpen] {
            // The cast gives null both when no modal window is open and when the open one is not a
            // message box, such as a dialog.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The step waits in an event loop of its own, so the timer fires again while the same
            // box is still open. Without this guard the box would be recorded twice and clicked
            // away in the middle of the step.
            if (!box || Answering)
                return;
            Answering = true;
            Texts.append(box->text());
            if (Texts.size() == 1)
                whileFirstIsOpen();
            // Clicked only after the step has returned, since this dismisses the box the step
            // needs open.
            box->buttons().first()->click();
            Answering = false;
        });
        Poll.start(5);
    }
    ~BoxesByHand() { BoxesAnsweredByHand = false; }

private:
    QTimer Poll;
    bool Answering = false;
};

} // namespace

class TestConnection : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void trayFollowsTheMessages_data();
    void trayFollowsTheMessages();
    void otherTextsChangeNothing_data();
    void otherTextsChangeNothing();
    void localAddressIsTakenOnce();
    void serverDown_data();
    void serverDown();
    void serverQuits();
    void newConnectionWhileTheQuitBoxIsOpen_data();
    void newConnectionWhileTheQuitBoxIsOpen();
    void serverResets();
    void menuCommandInEveryState();
    void openIconAfterABreakAndANewConnection();
    void unusableServerFailsAtOnce_data();
    void unusableServerFailsAtOnce();
    void changedAddressTakesEffectOnce();
    void unchangedSettingsMoveNothing_data();
    void unchangedSettingsMoveNothing();
};

void TestConnection::init()
{
    Application->AnsweredBoxes.clear();
}

// Each row: the state the icon shows, a message, and whether the shell is called.
void TestConnection::trayFollowsTheMessages_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("shellCalled");
    QTest::addColumn<QString>("tip");
    QTest::newRow("none, open") << QByteArray() << QByteArray("Lines open") << int(TrayOpen) << true
                                << "Connection open";
    QTest::newRow("none, closed") << QByteArray() << QByteArray("Lines closed") << int(TrayClosed) << true
                                  << "Connection closed";
    QTest::newRow("open, open") << QByteArray("Lines open") << QByteArray("Lines open") << int(TrayOpen) << false
                                << "";
    QTest::newRow("open, closed") << QByteArray("Lines open") << QByteArray("Lines closed") << int(TrayClosed)
                                  << true << "Connection closed";
    QTest::newRow("closed, closed") << QByteArray("Lines closed") << QByteArray("Lines closed") << int(TrayClosed)
                                    << false << "";
    QTest::newRow("closed, open") << QByteArray("Lines closed") << QByteArray("Lines open") << int(TrayOpen) << true
                                  << "Connection open";
}

void TestConnection::trayFollowsTheMessages()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(int, state);
    QFETCH(bool, shellCalled);
    QFETCH(QString, tip);
    Connected link;
    QCOMPARE(link.Main().TrayState, int(TrayNone));
    QCOMPARE(link.Client->Tip(), QString("No open connections"));
    if (!first.isEmpty())
        QVERIFY(link.Deliver(first));

    // A marker the client would not write itself. In the row "open, open" the tip would read
    // "Connection open" with or without a second call to the shell; only the marker surviving
    // shows that there was none.
    link.Client->Tray()->setToolTip("untouched");
    QVERIFY(link.Deliver(second));
    QCOMPARE(link.Main().TrayState, state);
    QCOMPARE(link.Client->Tip(), shellCalled ? tip : QString("untouched"));
    // Copies of a QIcon share their cache key, so equal keys mean the very icon the main window
    // holds, without comparing pixels.
    if (shellCalled)
        QCOMPARE(link.Client->Tray()->icon().cacheKey(),
            (state == TrayOpen ? link.Main().OpenIcon : link.Main().ClosedIcon).cacheKey());
}

// Each row: reads that must not count as a status. A text counts only when one read holds exactly
// its bytes, so pieces are not collected over several reads, joined texts are not taken apart, and
// letter case and trailing bytes matter.
void TestConnection::otherTextsChangeNothing_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::newRow("two joined") << QList<QByteArray> { "Lines closedLines open" };
    QTest::newRow("split over two reads") << QList<QByteArray> { "Lines ", "open" };
    QTest::newRow("other letter case") << QList<QByteArray> { "lines open" };
    QTest::newRow("line break") << QList<QByteArray> { "Lines open\r\n" };
    // The length is given because the text would otherwise end at the zero byte: ten characters
    // and the zero make 11.
    QTest::newRow("zero byte") << QList<QByteArray> { QByteArray("Lines open\0", 11) };
}

void TestConnection::otherTextsChangeNothing()
{
    QFETCH(QList<QByteArray>, reads);
    Connected link;
    for (const QByteArray& bytes : reads)
        QVERIFY(link.Deliver(bytes));
    QCOMPARE(link.Main().TrayState, int(TrayNone));
    QCOMPARE(link.Client->Tip(), QString("No open connections"));
}

void TestConnection::localAddressIsTakenOnce()
{
    Connected link;
    QCOMPARE(link.Client->Config->IPLabel->text(), QString("IP: 127.0.0.1"));
    // The label shows the address as soon as the client is connected, but the member is filled
    // only by the first message.
    QVERIFY(link.Main().ClientAddress.isEmpty());
    QVERIFY(link.Deliver("Lines open"));
    QCOMPARE(link.Main().ClientAddress, QString("127.0.0.1"));
    QCOMPARE(link.Client->Config->IPLabel->text(), QString("IP: 127.0.0.1"));
    // Marker text again: if the second message set the label anew, it would be overwritten.
    link.Client->Config->IPLabel->setText("IP: kept");
    QVERIFY(link.Deliver("Lines closed"));
    QCOMPARE(link.Client->Config->IPLabel->text(), QString("IP: kept"));
}

// Each row: whether the attempt is the one of the start or the menu command's.
void TestConnection::serverDown_data()
{
    QTest::addColumn<bool>("fromTheMenu");
    QTest::newRow("at start-up") << false;
    QTest::newRow("from the menu command") << true;
}

void TestConnection::serverDown()
{
    QFETCH(bool, fromTheMenu);
    TestServer server;
    // The port number stays known after the server stops listening, so the client is sent to a
    // port where nobody answers the connection.
    server.StopListening();
    // Queued before the windows exist, because in the row without the menu the attempt already
    // belongs to their start.
    Application->SetNextAnswer(mrOk);
    // Without a port in the settings the start makes no attempt.
    ClientWindows client(fromTheMenu ? ClientKeyText("\"Host\"=\"127.0.0.1\"\n") : ServerAt(server.Port));
    if (fromTheMenu) {
        QCOMPARE(Application->AnsweredBoxes.size(), 0);
        client.Main->ServerAddress = "127.0.0.1";
        client.Main->ServerPort = server.Port;
        client.Main->Disconnect1->trigger();
        // The menu offers Disconnect while the attempt is still under way. The failure arrives
        // later through the event loop and turns the text back to Connect.
        QCOMPARE(client.Main->Disconnect1->text(), QString("Disconnect"));
    }
    QTRY_COMPARE(Application->AnsweredBoxes.size(), 1);
    const MessageBoxRecord box = Application->AnsweredBoxes[0];
    QCOMPARE(box.Text, QString("Unable to connect to server.\nPlease check settings and try again."));
    QCOMPARE(box.Caption, QString("Connect error"));
    QVERIFY(box.Icon == BoxIcon::Error);
    // No connection was ever made and the brackets stay empty; after a reset of an established one
    // they hold its address.
    QCOMPARE(client.Tip(), QString("Connect error ()"));
    QCOMPARE(client.Main->TrayState, int(TrayBroken));
    QCOMPARE(client.Tray()->icon().cacheKey(), client.Main->BrokenIcon.cacheKey());
    QCOMPARE(client.Main->Disconnect1->text(), QString("Connect"));
    QVERIFY(!client.Main->ClientSocket->Active());
}

void TestConnection::serverQuits()
{
    Connected link;
    QVERIFY(link.Deliver("Lines open"));
    Application->SetNextAnswer(mrOk);
    // An orderly close brings a box and leaves the client without a connection, unlike the reset
    // tested further down.
    link.Server.Close();
    QTRY_COMPARE(Application->AnsweredBoxes.size(), 1);
    QCOMPARE(Application->AnsweredBoxes[0].Text, QString("Server quit connection.\nSee help for possible reasons."));
    QCOMPARE(Application->AnsweredBoxes[0].Caption, QString("Disconnected"));
    QCOMPARE(link.Client->Tip(), QString("Disconnected from server."));
    QCOMPARE(link.Main().TrayState, int(TrayBroken));
    QCOMPARE(link.Main().Disconnect1->text(), QString("Connect"));
    QVERIFY(!link.Active());
}

// Each row: how a new connection comes while the box about the end of the old
// one is open. Dismissing the box leaves the new one alone.
void TestConnection::newConnectionWhileTheQuitBoxIsOpen_data()
{
    QTest::addColumn<bool>("bySettings");
    QTest::newRow("menu command") << false;
    QTest::newRow("settings closed with another port") << true;
}

void TestConnection::newConnectionWhileTheQuitBoxIsOpen()
{
    QFETCH(bool, bySettings);
    Connected link;
    TestServer other;
    TestServer& next = bySettings ? other : link.Server;
    // In the menu row the next server is the old one, which has already accepted the first
    // connection, so the new one shows only as an increase over this count.
    const int acceptedBefore = next.Accepted;
    // Closing the settings only starts this timer, and the move to the other port happens when it
    // fires. The short interval keeps the wait small.
    link.Main().Timer1->SetInterval(20);
    BoxesByHand user([&] {
        if (bySettings) {
            link.Client->Config->PortEdit->setText(QString::number(other.Port));
            link.Client->Config->Button1->click();
        } else {
            link.Main().Disconnect1->trigger();
        }
        // The comma expression makes the server take in a waiting connection at each poll before
        // its counter is read.
        QTRY_VERIFY((next.Accept(), next.Accepted > acceptedBefore));
        QTRY_VERIFY(link.Active());
    });
    link.Server.Close();
    // The box is answered inside the event processing of this wait, so once the size is seen as 1
    // the step has run and the box has been clicked away.
    QTRY_COMPARE(user.Texts.size(), 1);
    QCOMPARE(user.Texts, QStringList { "Server quit connection.\nSee help for possible reasons." });
    QVERIFY2(link.Active(), "the new connection is held");
    // A new connection alone does not change the tip; it keeps the text of the break until a
    // status message arrives.
    QCOMPARE(link.Client->Tip(), QString("Disconnected from server."));
}

void TestConnection::serverResets()
{
    Connected link;
    link.Server.Reset();
    // Neither a box nor an answer is involved here: a reset shows only in the tip and the icon.
    QTRY_COMPARE(link.Client->Tip(), QString("Disconnect error (127.0.0.1)"));
    QCOMPARE(link.Main().TrayState, int(TrayBroken));
    QVERIFY2(link.Active(), "a connection that ended with an error counts as held");
    QCOMPARE(link.Main().Disconnect1->text(), QString("Disconnect"));
    QCOMPARE(Application->AnsweredBoxes.size(), 0);

    // The menu command first drops the useless connection, then connects anew.
    link.Main().Disconnect1->trigger();
    QVERIFY(!link.Active());
    QCOMPARE(link.Client->Tip(), QString("Disconnected from server."));
    QCOMPARE(link.Main().Disconnect1->text(), QString("Connect"));
    link.Main().Disconnect1->trigger();
    // The counter includes the connection the test began with, hence 2.
    QTRY_COMPARE((link.Server.Accept(), link.Server.Accepted), 2);
    QTRY_VERIFY(link.Active());
    QCOMPARE(link.Main().Disconnect1->text(), QString("Disconnect"));
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
}

void TestConnection::menuCommandInEveryState()
{
    Connected link;
    QAction* command = link.Main().Disconnect1;
    QCOMPARE(command->text(), QString("Disconnect"));

    command->trigger(); // connected: drops it, without a box
    QVERIFY(!link.Active());
    QCOMPARE(command->text(), QString("Connect"));
    QCOMPARE(link.Client->Tip(), QString("Disconnected from server."));

    // A server that never completes the connection keeps the attempt pending, which makes the
    // state between Connect and connected last long enough to test.
    SilentServer silent;
    link.Main().ServerPort = silent.Port;
    command->trigger(); // no connection: an attempt, which nothing answers
    QCOMPARE(command->text(), QString("Disconnect"));
    // The menu text follows the attempt, not the connection: it already says Disconnect while
    // nothing is connected.
    QVERIFY(!link.Active());
    // Pointing back at the real server lets the fresh attempt succeed. Had the command merely
    // cancelled the pending one, the text would be Connect and no second connection would arrive.
    link.Main().ServerPort = link.Server.Port;
    command->trigger(); // attempt under way: a fresh one instead
    QCOMPARE(command->text(), QString("Disconnect"));
    QTRY_VERIFY(link.Active());
    QTRY_COMPARE((link.Server.Accept(), link.Server.Accepted), 2);
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
}

void TestConnection::openIconAfterABreakAndANewConnection()
{
    Connected link;
    QVERIFY(link.Deliver("Lines open"));
    Application->SetNextAnswer(mrOk);
    link.Server.Close();
    QTRY_COMPARE(link.Main().TrayState, int(TrayBroken));
    link.Main().Disconnect1->trigger();
    QTRY_COMPARE((link.Server.Accept(), link.Server.Accepted), 2);
    QTRY_VERIFY(link.Active());
    QVERIFY(link.Deliver("Lines open"));
    // The break has replaced the open state, so the same message as before counts as a change
    // again. If the client still remembered the old state, it would skip the message and leave the
    // broken icon standing.
    QCOMPARE(link.Main().TrayState, int(TrayOpen));
    QCOMPARE(link.Client->Tip(), QString("Connection open"));
}

void TestConnection::unusableServerFailsAtOnce_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    // The server's port is known only once the test has its own server, so the row just says
    // whether to add it.
    QTest::addColumn<bool>("plusServerPort");
    QTest::newRow("empty address") << QString() << 0 << true;
    QTest::newRow("port 0") << "127.0.0.1" << 0 << false;
    // Its lowest 16 bits name the listening server.
    QTest::newRow("65536 + the server's port") << "127.0.0.1" << 65536 << true;
}

void TestConnection::unusableServerFailsAtOnce()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(bool, plusServerPort);
    Connected link;
    // Drops the connection first; otherwise the trigger below would disconnect instead of trying
    // the unusable server.
    link.Main().Disconnect1->trigger();
    link.Main().ServerAddress = address;
    link.Main().ServerPort = port + (plusServerPort ? link.Server.Port : 0);
    // One failing attempt raises two boxes, the one about being disconnected and then the reason,
    // and each needs its answer.
    Application->SetNextAnswer(mrOk);
    Application->SetNextAnswer(mrOk);
    link.Main().Disconnect1->trigger();
    // Compared without waiting, as the attempt has to fail within the trigger itself.
    QCOMPARE(Application->AnsweredBoxes.size(), 2);
    QCOMPARE(Application->AnsweredBoxes[0].Caption, QString("Disconnected"));
    QCOMPARE(Application->AnsweredBoxes[1].Caption, QString("Wirewatch Client"));
    QCOMPARE(Application->AnsweredBoxes[1].Text,
        address.isEmpty()
            ? QStringLiteral("No server address to connect to.")
            : QStringLiteral("Port %1 is outside the range 1 to 65535.").arg(link.Main().ServerPort));
    QVERIFY(Application->AnsweredBoxes[1].Icon == BoxIcon::Error);
    QCOMPARE(link.Main().Disconnect1->text(), QString("Connect"));
    QCOMPARE(link.Client->Tip(), QString("Disconnected from server."));
}

void TestConnection::changedAddressTakesEffectOnce()
{
    Connected link;
    TestServer other;
    link.Main().Timer1->SetInterval(20);
    link.Client->Config->PortEdit->setText(QString::number(other.Port));
    link.Client->Config->Button1->click();
    QVERIFY(link.Main().Timer1->Enabled());
    QVERIFY2(link.Active(), "Close itself does not move the connection");

    // The move happens when the timer fires, and the timer is then off again.
    QTRY_COMPARE((other.Accept(), other.Accepted), 1);
    QVERIFY(!link.Main().Timer1->Enabled());
    QTRY_VERIFY(link.Active());
    QCOMPARE(link.Main().Disconnect1->text(), QString("Disconnect"));
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
    // The new connection stays: the timer does not come back.
    other.Send("Lines open");
    QTRY_COMPARE(link.Main().TrayState, int(TrayOpen));
    QVERIFY(link.Active());
}

// Each row: whether the user dropped the connection before closing the settings
// unchanged. The timer then has nothing to move.
void TestConnection::unchangedSettingsMoveNothing_data()
{
    QTest::addColumn<bool>("disconnectedFirst");
    QTest::newRow("connected") << false;
    QTest::newRow("after Disconnect") << true;
}

void TestConnection::unchangedSettingsMoveNothing()
{
    QFETCH(bool, disconnectedFirst);
    Connected link;
    QVERIFY(link.Deliver("Lines open"));
    if (disconnectedFirst)
        link.Main().Disconnect1->trigger();
    // Taken after the optional disconnect, so each row is compared with its own state before the
    // close.
    const QString tip = link.Client->Tip();
    const QString caption = link.Main().Disconnect1->text();
    link.Main().Timer1->SetInterval(20);
    link.Client->Config->Button1->click();
    // The timer starts even when nothing was changed; whether there is anything to move is decided
    // when it fires.
    QVERIFY(link.Main().Timer1->Enabled());
    QTRY_VERIFY(!link.Main().Timer1->Enabled());
    // A connection the user dropped stays dropped: closing the settings unchanged is no request to
    // connect again.
    QCOMPARE(link.Active(), !disconnectedFirst);
    QCOMPARE(link.Client->Tip(), tip);
    QCOMPARE(link.Main().Disconnect1->text(), caption);
    QVERIFY2(!link.Server.Accept(), "no new connection");
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
}

WW_TEST_MAIN(TestConnection)
#include "tst_connection.moc"
