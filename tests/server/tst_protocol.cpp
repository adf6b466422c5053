/*
 * Tests who is admitted to the server, what a client is sent, how the connection list and the
 * history follow, and what becomes of clients that reset, never read, or send. A test builds a
 * ProtocolServer, whose polling timer is off, and connects TestClient objects from 127.0.0.x
 * addresses. SetLine changes the fake line and runs a tick, which broadcasts the status when it
 * has changed. Server and clients share one process, so results are awaited with the QTRY macros,
 * which keep the event loop running.
 */
#include "ServerWindows.h"
#include "TestApplication.h"
#include "TestClient.h"

#include "ServerSocket.h"

#include <QCheckBox>
#include <QDir>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cerrno>
#include <ctime>

// Not announced on the LAN: the history holds only what the connections wrote.
static const QByteArray Unrestricted
    = "\"Restricted\"=dword:00000000\r\n\"Clients\"=\"10.0.0.1,10.0.0.2\"\r\n"
      "\"Timer\"=dword:00000005\r\n\"Port\"="
    + DwordText(SettingsPort) + "\r\n\"Announce\"=dword:00000000\r\n";
// Messages have no separator, so a client's stream is their plain concatenation, such as Lines
// closedLines open.
static const QByteArray Open = "Lines open";
static const QByteArray Closed = "Lines closed";

// The server's side of the status protocol, with real clients on loopback
// addresses against the main window.
class TestProtocol : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void sendsTheStatusOnConnectAndAtEachChange();
    void restriction_data();
    void restriction();
    void restrictionAppliesWhileTheDialogIsOpen();
    void listsOpenConnectionsSorted();
    void resetPeerLeavesTheList();
    void failingConnectionDoesNotDisturbTheBroadcast();
    void clientThatNeverReadsLosesMessagesNotTheConnection();
    void clientThatSendsChangesNothing();
    void historyLines_data();
    void historyLines();
    void exitClosesConnectionsQuietly();

private:
    static QStringList Listed(const ServerWindows& server);
    static bool DrawnAsListed(const ServerWindows& server);
    static QStringList History(const ServerWindows& server);
    static uint16_t Port(const ServerWindows& server) { return server.Main->ServerSocket->LocalPort(); }
    static void SetLine(ServerWindows& server, bool up);
};

// Qt Test calls init before each test function and each data row, so no answered box carries over.
void TestProtocol::init()
{
    Application->AnsweredBoxes.clear();
}

// The tests poll the line themselves, at the moments they choose.
struct ProtocolServer : ServerWindows
{
    ProtocolServer()
        : ServerWindows(ServerKeyText(Unrestricted))
    {
        Main->RasTimer->SetEnabled(false);
    }
};

QStringList TestProtocol::Listed(const ServerWindows& server)
{
    QStringList lines;
    for (int i = 0; i < server.Main->ConnectListBox->count(); ++i)
        lines.append(server.Main->ConnectListBox->item(i)->text());
    return lines;
}

// The list's picture has caught up with its lines: it is painted, and each line
// is laid out in its row.
bool TestProtocol::DrawnAsListed(const ServerWindows& server)
{
    const QListWidget* list = server.Main->ConnectListBox;
    if (!list->updatesEnabled())
        return false;
    for (int i = 0; i < list->count(); ++i) {
        // Rows are 13 pixels high and fill the viewport's width: the third line has to start at
        // 26.
        if (list->visualItemRect(list->item(i)) != QRect(0, 13 * i, list->viewport()->width(), 13))
            return false;
    }
    return true;
}

QStringList TestProtocol::History(const ServerWindows& server)
{
    return server.Debug->Lines();
}

// The local time of that second in the C library's regional long time format,
// for instance 14:05:09, 02:05:09 PM or 14.05.09.
static QString RegionalTime(qint64 secondsSinceEpoch)
{
    const time_t seconds = time_t(secondsSinceEpoch);
    tm local {};
    localtime_r(&seconds, &local);
    char text[64];
    const size_t length = strftime(text, sizeof text, "%X", &local);
    return QString::fromLocal8Bit(text, qsizetype(length));
}

// Whether the history line is the time of a second since the moment, then the rest.
static bool StampedSince(const QString& line, const QString& rest, const QDateTime& since)
{
    // The line may have been written in any second since the moment, so each is tried: from
    // 14:05:09 to 14:05:11 three texts are compared.
    for (qint64 second = since.toSecsSinceEpoch(); second <= QDateTime::currentSecsSinceEpoch(); ++second)
        if (line == RegionalTime(second) + rest)
            return true;
    return false;
}

// Runs one tick at once, as the timer would. Clients are sent something only if the tick finds a
// status other than the one in LineStatus.
void TestProtocol::SetLine(ServerWindows& server, bool up)
{
    server.Lines.Connections = { up ? FakeRemoteAccess::Connected : FakeRemoteAccess::Dialing };
    server.Main->RasTimerTimer();
}


void TestProtocol::sendsTheStatusOnConnectAndAtEachChange()
{
    ProtocolServer server;
    QVERIFY(server.Main->ServerSocket->Active());
    SetLine(server, false); // no client yet: nothing to send
    // The tick above has set the status to closed. Back at unknown, the next tick counts as the
    // first poll again, and the client below connects before the status is known.
    server.Main->LineStatus = LineUnknown;

    TestClient early(Port(server));
    // A client that connects while the status is unknown is told that the lines are closed.
    QTRY_COMPARE(early.Received(), Closed);
    QTRY_COMPARE(Listed(server), QStringList { "127.0.0.1" });

    SetLine(server, false); // the first poll counts as a change, even to the same status
    QTRY_COMPARE(early.Received(), Closed + Closed);
    SetLine(server, true);
    QTRY_COMPARE(early.Received(), Closed + Closed + Open);

    TestClient late(Port(server));
    // A new client gets the current status only, none of the earlier messages.
    QTRY_COMPARE(late.Received(), Open);

    SetLine(server, true); // unchanged: nothing sent
    SetLine(server, false);
    // An extra message from the unchanged tick would show here as a second Open before the Closed.
    QTRY_COMPARE(early.Received(), Closed + Closed + Open + Closed);
    QTRY_COMPARE(late.Received(), Open + Closed);
    QCOMPARE(History(server), QStringList());
}

void TestProtocol::restriction_data()
{
    QTest::addColumn<bool>("restricted");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("connectedBefore"); // admitted clients already listed
    QTest::addColumn<bool>("admitted");
    QTest::newRow("unlisted") << true << QStringList { "127.0.0.3" } << QStringList {} << false;
    QTest::newRow("listed") << true << QStringList { "127.0.0.3", "127.0.0.2" } << QStringList {} << true;
    QTest::newRow("empty list refuses everyone") << true << QStringList {} << QStringList {} << false;
    QTest::newRow("host name never matches") << true << QStringList { "localhost" } << QStringList {} << false;
    QTest::newRow("blanks around") << true << QStringList { " 127.0.0.2 " } << QStringList {} << false;
    QTest::newRow("leading zeros") << true << QStringList { "127.0.0.002" } << QStringList {} << false;
    QTest::newRow("part of the address") << true << QStringList { "127.0.0" } << QStringList {} << false;
    QTest::newRow("restriction off") << false << QStringList { "127.0.0.3" } << QStringList {} << true;
    QTest::newRow("unlisted while others are listed")
        << true << QStringList { "127.0.0.1", "127.0.0.3" } << QStringList { "127.0.0.1", "127.0.0.3" } << false;
}

void TestProtocol::restriction()
{
    QFETCH(bool, restricted);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, connectedBefore);
    QFETCH(bool, admitted);
    ProtocolServer server;
    // The rules are only entered in the dialog's controls, not saved; the server goes by what
    // stands there.
    server.Config->ClientListBox->clear();
    server.Config->ClientListBox->addItems(entries);
    server.Config->ClientBox->setChecked(restricted);
    std::vector<std::unique_ptr<TestClient>> others;
    for (const QString& address : connectedBefore)
        others.push_back(std::make_unique<TestClient>(Port(server), qPrintable(address)));
    // Connections are accepted by the event loop, so this wait also makes sure that the others are
    // in before the client under test comes. With none it passes at once.
    QTRY_COMPARE(Listed(server), connectedBefore);

    const QDateTime before = QDateTime::currentDateTime();
    TestClient client(Port(server), "127.0.0.2");
    if (admitted) {
        QTRY_COMPARE(client.Received(), Closed);
        QTRY_COMPARE(Listed(server), QStringList { "127.0.0.2" });
        QCOMPARE(History(server), QStringList());
        return;
    }
    // Only after the server has closed is it final that no byte came.
    QTRY_VERIFY(client.ClosedByServer());
    QCOMPARE(client.Received(), QByteArray());
    QCOMPARE(Listed(server), connectedBefore);
    QCOMPARE(History(server).size(), 1);
    QVERIFY2(StampedSince(History(server).front(), " - Closing           127.0.0.2 because of restrictions.", before),
        qPrintable(History(server).front()));
}

void TestProtocol::restrictionAppliesWhileTheDialogIsOpen()
{
    ProtocolServer server;
    server.Config->ClientBox->setChecked(false);
    bool refused = false;
    ModalWatcher editWhileOpen([&](QWidget*) {
        server.Config->ClientBox->setChecked(true); // unsaved: 10.0.0.1 and 10.0.0.2 only
        // The wait below runs events inside the dialog's modal loop, so the server accepts and
        // refuses this client while the dialog is open.
        TestClient client(Port(server), "127.0.0.5");
        QTRY_VERIFY(client.ClosedByServer());
        refused = client.Received().isEmpty() && History(server).size() == 1;
        server.Config->SetModalResult(mrOk);
    });
    server.Config->ShowModal();
    QVERIFY(refused);
}

void TestProtocol::listsOpenConnectionsSorted()
{
    ProtocolServer server;
    // Shown, as the program shows it: a hidden list is laid out only when asked.
    server.Main->Show();
    TestClient nine(Port(server), "127.0.0.9");
    TestClient ten(Port(server), "127.0.0.10");
    TestClient nineAgain(Port(server), "127.0.0.9");
    QTRY_COMPARE(Listed(server), (QStringList { "127.0.0.10", "127.0.0.9", "127.0.0.9" }));
    QTRY_VERIFY(DrawnAsListed(server));
    // Read first: closing with unread bytes resets the connection instead.
    QTRY_COMPARE(nine.Received(), Closed);
    QTRY_COMPARE(ten.Received(), Closed);
    nine.Close();
    // One close removes one of the two equal rows, not both.
    QTRY_COMPARE(Listed(server), (QStringList { "127.0.0.10", "127.0.0.9" }));
    ten.Close();
    QTRY_COMPARE(Listed(server), QStringList { "127.0.0.9" });
    QTRY_VERIFY(DrawnAsListed(server));
    QCOMPARE(History(server), QStringList());
}

// A reset client is gone: one history line, and it leaves the list and gives its
// descriptor back at once, as a clean close does, without waiting for a send.
void TestProtocol::resetPeerLeavesTheList()
{
    ProtocolServer server;
    TestClient staying(Port(server), "127.0.0.8");
    TestClient client(Port(server), "127.0.0.7");
    QTRY_COMPARE(client.Received(), Closed);
    QTRY_COMPARE(Listed(server), (QStringList { "127.0.0.7", "127.0.0.8" }));
    // The links to sockets in this folder lead to no file, and QDir lists such broken links only
    // with System.
    const int descriptors = QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size();

    client.Reset();
    // No broadcast has happened since the reset, so the server must have noticed it without
    // sending.
    QTRY_COMPARE(Listed(server), QStringList { "127.0.0.8" });
    QCOMPARE(History(server).size(), 1);
    QVERIFY2(History(server).back().endsWith(" - Disconnect error (127.0.0.7)"), qPrintable(History(server).back()));
    // Both ends are in this process.
    QCOMPARE(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size(), descriptors - 2);
    QTRY_COMPARE(server.Main->ServerSocket->ActiveConnections(), 1);

    SetLine(server, true);
    QTRY_COMPARE(staying.Received(), Closed + Open);
    QCOMPARE(History(server).size(), 1);
}

void TestProtocol::failingConnectionDoesNotDisturbTheBroadcast()
{
    ProtocolServer server;
    TestClient first(Port(server), "127.0.0.1");
    TestClient middle(Port(server), "127.0.0.2");
    TestClient last(Port(server), "127.0.0.3");
    QTRY_COMPARE(server.Main->ServerSocket->ActiveConnections(), 3);
    QTRY_COMPARE(last.Received(), Closed);
    // The middle client goes, so that a broadcast that stopped at the broken connection would
    // leave out the last one. The wait lets the server notice the reset first.
    middle.Reset();
    QTRY_COMPARE(History(server).size(), 1);

    SetLine(server, true);
    QTRY_COMPARE(first.Received(), Closed + Open);
    QTRY_COMPARE(last.Received(), Closed + Open);
    QCOMPARE(Listed(server), (QStringList { "127.0.0.1", "127.0.0.3" }));
}

// Splits a stream into the two status messages; false when anything else is in it.
static bool WholeMessages(const QByteArray& stream, int* count)
{
    *count = 0;
    // The position moves on by 10 for an open message and 12 for a closed one. Lines openLines
    // closed goes 0, 10, 22 and counts 2; Lines openLines cl fails at 10, since a cut message
    // matches neither. An empty stream is whole, with a count of 0.
    for (qsizetype at = 0; at < stream.size(); ++(*count)) {
        if (stream.mid(at, Open.size()) == Open)
            at += Open.size();
        else if (stream.mid(at, Closed.size()) == Closed)
            at += Closed.size();
        else
            return false;
    }
    return true;
}

void TestProtocol::clientThatNeverReadsLosesMessagesNotTheConnection()
{
    ProtocolServer server;
    TestClient sleeper(Port(server), "127.0.0.1", 4096);
    QTRY_COMPARE(Listed(server), QStringList { "127.0.0.1" });

    // Far more than the kernel's buffers hold.
    const int broadcasts = 600000;
    // Even numbers send 10 bytes and odd ones 12, so the loop offers 6.6 million bytes, and no
    // event is handled here in between.
    for (int i = 0; i < broadcasts; ++i)
        server.Main->BroadcastStatus(QString::fromLatin1(i % 2 ? Closed : Open));
    QCOMPARE(History(server), QStringList());
    QCOMPARE(Listed(server), QStringList { "127.0.0.1" });

    // Reads while offering one more message each time: the stream must only ever
    // hold whole messages, and once drained the connection takes new ones again.
    int received = 0;
    // Each try offers one more Open, and events run between tries. A message cut in the middle for
    // good would spoil the split, since what follows would no longer start at a message.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            server.Main->BroadcastStatus(QString::fromLatin1(Open));
            return WholeMessages(sleeper.Received(), &received) && sleeper.Received().endsWith(Open);
        }(),
        20000);
    // If no message had been lost, the count would be at least 600000.
    QVERIFY2(received < broadcasts, "nothing was dropped: the buffers never filled");
    QCOMPARE(History(server), QStringList());
    QCOMPARE(Listed(server), QStringList { "127.0.0.1" });
}

void TestProtocol::clientThatSendsChangesNothing()
{
    ProtocolServer server;
    TestClient talker(Port(server));
    QTRY_COMPARE(talker.Received(), Closed);
    // 1 << 20 is 1048576 bytes of x. The status that follows still has to arrive, and nothing may
    // be logged.
    talker.Send(QByteArray(1 << 20, 'x'));
    SetLine(server, true);
    QTRY_COMPARE(talker.Received(), Closed + Open);
    QCOMPARE(History(server), QStringList());
    QCOMPARE(Listed(server), QStringList { "127.0.0.1" });
}

// Not an error kind of a connection: accepting stopped for want of descriptors,
// as the listening socket reports it, with no client to name.
static constexpr int AcceptStopped = -1;

// Each text is padded so that the bracket stands in the same column: Send error takes seven
// blanks, Disconnect error one.
void TestProtocol::historyLines_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("afterClear"); // an earlier line was cleared from the window
    QTest::newRow("general") << int(eeGeneral) << " - General error    (127.0.0.4)" << false;
    QTest::newRow("send") << int(eeSend) << " - Send error       (127.0.0.4)" << false;
    QTest::newRow("receive") << int(eeReceive) << " - Receive error    (127.0.0.4)" << false;
    QTest::newRow("connect") << int(eeConnect) << " - Connect error    (127.0.0.4)" << false;
    QTest::newRow("disconnect") << int(eeDisconnect) << " - Disconnect error (127.0.0.4)" << false;
    QTest::newRow("accept") << int(eeAccept) << " - Accept error     (127.0.0.4)" << false;
    QTest::newRow("accepting stopped") << AcceptStopped << " - Accept error     ()" << false;
    QTest::newRow("after Clear") << int(eeSend) << " - Send error       (127.0.0.4)" << true;
}

void TestProtocol::historyLines()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(bool, afterClear);
    ProtocolServer server;
    TestClient client(Port(server), "127.0.0.4");
    QTRY_COMPARE(server.Main->ServerSocket->ActiveConnections(), 1);
    int errorCode = 104;
    auto report = [&] {
        // The row with Clear reports twice, and the first report leaves 0 here. Without setting
        // the code again, the check for 0 would pass whatever the second report did.
        errorCode = 104;
        // A listening error has no connection, so the brackets in its line stay empty.
        if (kind == AcceptStopped)
            server.Main->ServerSocket->OnListenError(EMFILE);
        else
            server.Main->ServerSocketClientError(server.Main->ServerSocket->Connections(0), TErrorEvent(kind), errorCode);
    };
    if (afterClear) {
        server.Main->ShowHistoryButton->click();
        report();
        QCOMPARE(History(server).size(), 1);
        server.Debug->ClearButton->click();
        QCOMPARE(History(server), QStringList());
        QVERIFY(server.Debug->Visible());
        QCOMPARE(server.Main->ShowHistoryButton->text(), QString("&Hide history"));
    }

    const QDateTime before = QDateTime::currentDateTime();
    report();
    // The handler takes errorCode by reference and has to leave 0 in it.
    if (kind != AcceptStopped)
        QCOMPARE(errorCode, 0);
    const QStringList history = History(server);
    QCOMPARE(history.size(), 1);
    QVERIFY2(StampedSince(history.front(), text, before), qPrintable(history.front()));
    // An error report alone, even a disconnect error, does not take the client off the list.
    QCOMPARE(Listed(server), QStringList { "127.0.0.4" });
}

void TestProtocol::exitClosesConnectionsQuietly()
{
    ProtocolServer server;
    TestClient client(Port(server));
    QTRY_COMPARE(client.Received(), Closed);
    server.Main->Show();
    Application->SetNextAnswer(mrYes);
    server.Main->close();
    QVERIFY(Application->Terminated());
    // The client sees its connection closed, without a further message and without a history line.
    QTRY_VERIFY(client.ClosedByServer());
    QCOMPARE(client.Received(), Closed);
    QCOMPARE(History(server), QStringList());
}

WW_TEST_MAIN(TestProtocol)
#include "tst_protocol.moc"
