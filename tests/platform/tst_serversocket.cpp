#include "ServerSocket.h"

#include "DescriptorShortage.h"
#include "Ports.h"
#include "TestApplication.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A client on 127.0.0.1 that reads only when told to.
class Client
{
public:
    // Leaves the socket unconnected, so that a test can set options first or obtain the descriptor
    // before descriptors run out.
    Client()
        : Handle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
    }
    explicit Client(uint16_t port)
        : Client()
    {
        Connect(port);
    }
    ~Client()
    {
        // Close leaves -1 behind, so a number given back there is not closed again here, when it
        // might already belong to another socket of the process.
        if (Handle >= 0)
            close(Handle);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Belongs before Connect: the window scale is settled in the handshake, and a size set by hand
    // also stops the kernel from growing the buffer.
    void SetReceiveBuffer(int bytes) { setsockopt(Handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    // Completes at once through the listen queue, whether or not the server accepts.
    void Connect(uint16_t port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(connect(Handle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Set only after connect, which on a non-blocking socket could fail with EINPROGRESS. From
        // here on recv returns when nothing is waiting, so Read cannot hold up the thread that the
        // server needs too.
        fcntl(Handle, F_SETFL, O_NONBLOCK);
    }

    // Everything waiting now, added to Received.
    QByteArray& Read()
    {
        // Received grows over repeated calls and is returned whole, so a QTRY comparison on Read()
        // succeeds even when a text comes in pieces.
        char buffer[65536];
        for (;;) {
            const ssize_t count = recv(Handle, buffer, sizeof buffer, 0);
            if (count > 0)
                Received.append(buffer, count);
            else {
                // 0 is the peer's orderly close and ECONNRESET a reset; both count as the end.
                // EAGAIN only means that nothing is waiting, so Ended stays false and a later call
                // reads on.
                Ended = count == 0 || errno == ECONNRESET;
                return Received;
            }
        }
    }

    // Reads what is waiting; true once the server has closed the connection.
    bool ReadToEnd()
    {
        Read();
        return Ended;
    }

    void Close()
    {
        close(Handle);
        Handle = -1;
    }

    // Closing with a zero linger time resets the connection.
    void Reset()
    {
        // With lingering on and a time of 0, close discards the connection and sends RST instead
        // of FIN, which the server sees as ECONNRESET.
        const linger abort { 1, 0 };
        setsockopt(Handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }

    int Handle;
    QByteArray Received;
    bool Ended = false;
};

QString SystemText(int errorCode)
{
    return QString::fromLocal8Bit(strerror(errorCode));
}

// How many whole texts of the set the stream is, or -1 when it is anything else.
int WholeTexts(const QByteArray& stream, const QList<QByteArray>& texts)
{
    int count = 0;
    // With the texts "ab" and "cde", "abcdeab" counts 3, while "abcd" gives -1, because the rest
    // "cd" equals neither. An empty stream counts 0. No text may be empty, as the position would
    // then stand still.
    for (qsizetype at = 0; at < stream.size(); ++count) {
        const auto whole = std::find_if(texts.begin(), texts.end(),
            [&](const QByteArray& text) { return stream.mid(at, text.size()) == text; });
        if (whole == texts.end())
            return -1;
        at += whole->size();
    }
    return count;
}

int OpenDescriptors()
{
    // The links of sockets point to names such as socket:[123] that exist nowhere, and QDir lists
    // such broken links only with QDir::System. The number serves for comparing two calls, not as
    // a total.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

} // namespace

class TestServerSocket : public QObject
{
    Q_OBJECT

    std::unique_ptr<TServerSocket> Server;
    // Each event as "connect 0", "disconnect 1", "send error 1": the kind of event
    // and the connection's index in the list at that moment.
    QStringList Log;
    // In order of acceptance, so an index here stays with its connection while the indexes in the
    // server's list move down. The pointers are not owned and may be followed only while the
    // server still keeps the connection.
    QList<TCustomWinSocket*> Accepted;
    QList<int> ErrorCodes;
    QList<int> ListenErrors;
    // Runs inside OnClientConnect, after the event is logged, so a test can act from within the
    // handler.
    std::function<void(TCustomWinSocket*)> AfterConnect;

    uint16_t Port() const { return Server->LocalPort(); }

    QString Entry(const QString& what, TCustomWinSocket* socket) const
    {
        // The index is looked up while the handler runs, so "disconnect 0 (closed)" also proves
        // that a closed connection is still listed during its own disconnect event.
        for (int i = 0; i < Server->ActiveConnections(); ++i)
            if (Server->Connections(i) == socket)
                return QStringLiteral("%1 %2%3").arg(what).arg(i).arg(socket->Connected() ? "" : " (closed)");
        return what + QStringLiteral(" unlisted");
    }

    // Runs the event loop until the log has exactly this many entries; a log that has grown past
    // the size fails as well.
    void WaitForLog(int size) { QTRY_COMPARE(Log.size(), size); }

private slots:
    void init()
    {
        Server = std::make_unique<TServerSocket>(nullptr);
        Log.clear();
        Accepted.clear();
        ErrorCodes.clear();
        ListenErrors.clear();
        AfterConnect = nullptr;
        // The handlers are in place before Open, so not even the first connection can go unlogged.
        Server->OnClientConnect = [this](TCustomWinSocket* socket) {
            Accepted << socket;
            Log << Entry(QStringLiteral("connect"), socket);
            if (AfterConnect)
                AfterConnect(socket);
        };
        Server->OnClientDisconnect
            = [this](TCustomWinSocket* socket) { Log << Entry(QStringLiteral("disconnect"), socket); };
        Server->OnClientError = [this](TCustomWinSocket* socket, TErrorEvent kind, int& errorCode) {
            // Indexed by the TErrorEvent value, so the words have to stand in the order of that
            // enumeration.
            static const char* const kinds[]
                = { "general", "send", "receive", "connect", "disconnect", "accept" };
            Log << Entry(QStringLiteral("%1 error").arg(kinds[kind]), socket);
            ErrorCodes << errorCode;
            // errorCode is a reference, so the zero goes back to the server. The original code has
            // been recorded by then, and cleanup expects that no box came up for it.
            errorCode = 0;
        };
        Server->OnListenError = [this](int errorCode) { ListenErrors << errorCode; };
        Server->Port = FreePort();
        Server->Open();
    }

    void cleanup()
    {
        // The server goes first, so that a box shown during its destruction is counted too. A test
        // that expects a box has to take it off the record itself.
        Server.reset();
        QCOMPARE(Application->AnsweredBoxes.size(), 0);
    }

    void connectionListFollowsAcceptAndClose()
    {
        QVERIFY(Server->Active());
        Client first(Port());
        // Waiting for each client in turn fixes which of the two gets index 0.
        WaitForLog(1);
        Client second(Port());
        WaitForLog(2);
        QCOMPARE(Log, QStringList({ "connect 0", "connect 1" }));
        QCOMPARE(Server->ActiveConnections(), 2);
        QCOMPARE(Server->Connections(0), Accepted[0]);
        QCOMPARE(Server->Connections(1), Accepted[1]);
        QCOMPARE(Accepted[0]->RemoteAddress(), QStringLiteral("127.0.0.1"));

        first.Close();
        WaitForLog(3);
        QCOMPARE(Log.last(), QStringLiteral("disconnect 0 (closed)"));
        // The entry leaves the list only after its disconnect event, hence the wait. The second
        // connection then moves from index 1 to 0.
        QTRY_COMPARE(Server->ActiveConnections(), 1);
        QCOMPARE(Server->Connections(0), Accepted[1]);
        QVERIFY(Accepted[1]->Connected());
    }

    void sendTextArrivesExactly_data()
    {
        QTest::addColumn<QList<QByteArray>>("texts");
        QTest::newRow("one text") << QList<QByteArray> { "Lines open" };
        QTest::newRow("back to back") << QList<QByteArray> { "Lines closed", "Lines open", "Lines closed" };
        // The length is given because the text starts with a zero byte, where a plain literal
        // would end. The byte ff is not valid UTF-8 and would show any recoding on the way.
        QTest::newRow("any bytes") << QList<QByteArray> { QByteArray("\0\r\n\xff", 4) };
    }

    void sendTextArrivesExactly()
    {
        QFETCH(QList<QByteArray>, texts);
        Client client(Port());
        WaitForLog(1);
        for (const QByteArray& text : texts)
            Server->Connections(0)->SendText(text);
        const QByteArray expected = texts.join();
        // Waits for the full length first; the comparison of the bytes after it then reports a
        // wrong content rather than a missing rest.
        QTRY_COMPARE(client.Read().size(), expected.size());
        QCOMPARE(client.Received, expected);
        QCOMPARE(Log.size(), 1);
    }

    // A reset is reported once and closes the connection as the peer's close does:
    // its descriptor is given back, and a broadcast goes on past it.
    void resetPeerIsClosed()
    {
        Client first(Port()), second(Port()), third(Port());
        WaitForLog(3);
        // Counted once all three are accepted, when both ends of each connection are open in this
        // process.
        const int descriptors = OpenDescriptors();
        second.Reset();
        WaitForLog(5);
        QCOMPARE(Log.mid(3), QStringList({ "disconnect error 1", "disconnect 1 (closed)" }));
        QCOMPARE(ErrorCodes, QList<int> { ECONNRESET });
        // The test's own end of it is closed too.
        QCOMPARE(OpenDescriptors(), descriptors - 2);

        Client fourth(Port());
        WaitForLog(6);
        // The reset connection has left the list: first is 0, third has moved to 1, and the new
        // one follows as 2.
        QCOMPARE(Log.last(), QStringLiteral("connect 2"));
        Log.clear();
        for (int i = 0; i < Server->ActiveConnections(); ++i)
            Server->Connections(i)->SendText("Lines open");
        QCOMPARE(Log, QStringList());
        for (Client* client : { &first, &third, &fourth })
            QTRY_COMPARE(client->Read(), QByteArray("Lines open"));
    }

    void unhandledErrorIsRaised()
    {
        Server->OnClientError = nullptr;
        Client client(Port());
        WaitForLog(1);
        // Set before the reset, because the box comes up while the wait below runs the event loop.
        Application->SetNextAnswer(mrOk);
        client.Reset();
        QTRY_COMPARE(Application->AnsweredBoxes.size(), 1);
        // takeLast removes the record, so that cleanup finds none.
        QCOMPARE(Application->AnsweredBoxes.takeLast().Text,
            QStringLiteral("Socket error: %1 (%2)").arg(SystemText(ECONNRESET)).arg(ECONNRESET));
        QCOMPARE(Log.last(), QStringLiteral("disconnect 0 (closed)"));
    }

    // A client that does not read fills its connection: later texts are dropped
    // without a word, and what it finally reads is whole texts only.
    void clientThatNeverReadsGetsWholeTextsOnly()
    {
        // Long texts, so that the kernel takes some only in part.
        const QList<QByteArray> texts = { "open:" + QByteArray(995, 'o'), "closed:" + QByteArray(1992, 'c') };
        const QByteArray last = "last";
        Client client;
        client.SetReceiveBuffer(4096);
        client.Connect(Port());
        WaitForLog(1);

        QFile wmem(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
        QVERIFY(wmem.open(QIODevice::ReadOnly));
        // The file holds the minimum, default and maximum size. From "4096 16384 4194304" this
        // takes 4194304; a missing third field gives 0 and fails the next check.
        const qsizetype largestSendBuffer = wmem.readAll().simplified().split(' ').value(2).toLongLong();
        QVERIFY(largestSendBuffer > 0);
        qsizetype offered = 0;
        // Three times the largest send buffer is more than that buffer and the client's small
        // receive buffer can hold. At 4194304 bytes it takes about 8400 texts. No event loop runs
        // in between, so the server gets no chance to send a leftover.
        for (int i = 0; offered < 3 * largestSendBuffer; ++i) {
            Server->Connections(0)->SendText(texts[i % 2]);
            offered += texts[i % 2].size();
        }
        QCOMPARE(Log.size(), 1);
        QVERIFY(Server->Connections(0)->Connected());

        // Once the client reads, a text sent at the end arrives after whatever
        // was left of an earlier one.
        const auto lastArrived = [&] {
            if (client.Read().endsWith(last))
                return true;
            Server->Connections(0)->SendText(last);
            return false;
        };
        QTRY_VERIFY(lastArrived());
        const QByteArray stream = client.Received.left(client.Received.indexOf(last));
        QVERIFY(stream.size() < offered);
        // Fails both for -1, a text cut short, and for 0, nothing received before the last text.
        QVERIFY(WholeTexts(stream, texts) > 0);
        QCOMPARE(Log.size(), 1);
    }

    void clientThatSendsIsNotHeard()
    {
        Client talker(Port());
        WaitForLog(1);
        const QByteArray chunk(65536, 'x');
        qsizetype sent = 0;
        // Sends until the kernel takes no more: with the buffers full, send returns -1 instead of
        // waiting.
        for (ssize_t count; (count = send(talker.Handle, chunk.constData(), chunk.size(), MSG_DONTWAIT)) > 0;)
            sent += count;
        QVERIFY(sent > 0);
        Client next(Port());
        // The unread input stays pending during this wait, so the log shows that it causes no
        // event and does not keep the next client from being accepted.
        WaitForLog(2);
        QCOMPARE(Log, QStringList({ "connect 0", "connect 1" }));
        Server->Connections(0)->SendText("Lines open");
        QTRY_COMPARE(talker.Read(), QByteArray("Lines open"));
    }

    void closeInConnectHandlerSendsNothing()
    {
        // Close logs its disconnect while the connect handler is still running, so both entries
        // carry index 0. The text offered afterwards must not reach the client.
        AfterConnect = [](TCustomWinSocket* socket) {
            socket->Close();
            socket->SendText("Lines open");
        };
        Client client(Port());
        WaitForLog(2);
        QCOMPARE(Log, QStringList({ "connect 0", "disconnect 0 (closed)" }));
        QTRY_VERIFY(client.ReadToEnd());
        QCOMPARE(client.Received, QByteArray());
        QCOMPARE(Server->ActiveConnections(), 0);
    }

    // A handler that opens a modal window: socket events go on inside its loop,
    // and a connection closed before it stays listed until the handler is done.
    void nestedLoopInHandler()
    {
        Client first(Port());
        WaitForLog(1);
        Client second;
        QEventLoop modal;
        int listedInLoop = -1;
        AfterConnect = [&](TCustomWinSocket*) {
            // Two accepted connections mean that trigger has just come in: this call closes first,
            // connects second and stays in the modal loop. The third acceptance happens inside
            // that loop, counts the list and ends it.
            if (Accepted.size() == 2) {
                Server->Connections(0)->Close();
                second.Connect(Port());
                modal.exec();
            } else {
                listedInLoop = Server->ActiveConnections();
                modal.quit();
            }
        };
        Client trigger(Port());
        WaitForLog(4);
        QCOMPARE(Log, QStringList({ "connect 0", "connect 1", "disconnect 0 (closed)", "connect 2" }));
        QCOMPARE(listedInLoop, 3);
        QTRY_COMPARE(Server->ActiveConnections(), 2);
    }

    void serverCloseIsSilent()
    {
        Client first(Port()), second(Port());
        WaitForLog(2);
        Server->Close();
        QVERIFY(!Server->Active());
        // The event loop has not run since Close, so the connections still exist and can be asked;
        // they leave the list during the waits below.
        QVERIFY(!Accepted[0]->Connected());
        QVERIFY(!Accepted[1]->Connected());
        for (Client* client : { &first, &second }) {
            QTRY_VERIFY(client->ReadToEnd());
            QCOMPARE(client->Received, QByteArray());
        }
        QTRY_COMPARE(Server->ActiveConnections(), 0);
        QCOMPARE(Log.size(), 2);
    }

    void openRaisesTheSystemText()
    {
        TServerSocket other(nullptr);
        other.Port = Port();
        try {
            other.Open();
            QFAIL("opened on a port in use");
        } catch (const ESocketError& error) {
            QCOMPARE(error.Message, SystemText(EADDRINUSE));
        }
        QVERIFY(!other.Active());
        QCOMPARE(other.LocalPort(), 0);
    }

    void openRefusesPortsOutsideTheRange_data()
    {
        QTest::addColumn<int>("port");
        QTest::newRow("0, which the system would choose") << 0;
        QTest::newRow("negative") << -1;
        QTest::newRow("65536") << 65536;
        // 70537, which cut down to 16 bits would be 5001, a valid port. The range has to be
        // checked on the full int.
        QTest::newRow("65536 + 5001") << 0x10000 + 5001;
    }

    void openRefusesPortsOutsideTheRange()
    {
        QFETCH(int, port);
        TServerSocket other(nullptr);
        other.Port = port;
        try {
            other.Open();
            QFAIL("opened");
        } catch (const ESocketError& error) {
            QCOMPARE(error.Message, QStringLiteral("Port %1 is outside the range 1 to 65535").arg(port));
        }
        QVERIFY(!other.Active());
        QCOMPARE(other.LocalPort(), 0);
    }

    // The server closes first, so its side of the connection waits in
    // TIME_WAIT while it listens again.
    void reopenAtOnceOnTheSamePort()
    {
        // Kept because LocalPort is 0 for a server that is not open.
        const uint16_t port = Port();
        QVERIFY(port != 0);
        Client client(port);
        WaitForLog(1);
        Server->Close();
        // The client may close only after it has seen the server's end; otherwise TIME_WAIT would
        // fall to the client's side.
        QTRY_VERIFY(client.ReadToEnd());
        client.Close();

        Server->Port = port;
        Server->Open();
        QCOMPARE(Server->LocalPort(), port);
        Client again(port);
        WaitForLog(2);
    }

    // With every descriptor in use the server takes each waiting client and closes
    // it, says so once, and serves the next client once a descriptor is free.
    void runningOutOfDescriptors()
    {
        // The clients' sockets come first: the lowered limit holds for the test too.
        std::vector<std::unique_ptr<Client>> turnedAway;
        for (int i = 0; i < 3; ++i)
            turnedAway.push_back(std::make_unique<Client>());
        Client served(Port()), next;
        WaitForLog(1);
        {
            const DescriptorShortage shortage;
            QVERIFY(shortage.Lowered);

            // connect needs no new descriptor, so these succeed during the shortage. Accepting
            // them is what needs one on the server's side.
            for (auto& client : turnedAway)
                client->Connect(Port());
            for (auto& client : turnedAway)
                QTRY_VERIFY(client->ReadToEnd());
            // Three clients were turned away, but the list must hold a single error.
            QCOMPARE(ListenErrors, QList<int> { EMFILE });
            QCOMPARE(Log.size(), 1);

            // One of its own connections closing frees a descriptor for the next client.
            Server->Connections(0)->Close();
            WaitForLog(2);
            next.Connect(Port());
            WaitForLog(3);
            // Index 1 because the closed connection is still listed at 0. It may be gone later, so
            // the text below goes to the last entry instead of a fixed index.
            QCOMPARE(Log.last(), QStringLiteral("connect 1"));
        }
        for (auto& client : turnedAway)
            QCOMPARE(client->Received, QByteArray());
        QCOMPARE(ListenErrors.size(), 1);
        Server->Connections(Server->ActiveConnections() - 1)->SendText("Lines open");
        QTRY_COMPARE(next.Read(), QByteArray("Lines open"));
    }

    void openRaisesTheDescriptorLimit()
    {
        Server.reset();
        rlimit saved {};
        getrlimit(RLIMIT_NOFILE, &saved);
        if (saved.rlim_max <= 256)
            QSKIP("the hard descriptor limit leaves nothing to raise");
        // Runs on every way out, a failed comparison included, so the tests that follow get the
        // old limit back.
        const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &saved); });
        // Only the soft limit goes down; without privileges a lowered hard limit could not be
        // raised again.
        const rlimit lowered { 256, saved.rlim_max };
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        // Called by hand to open a new server under the lowered limit; the soft limit must then
        // equal the hard one.
        init();
        rlimit raised {};
        getrlimit(RLIMIT_NOFILE, &raised);
        QCOMPARE(raised.rlim_cur, saved.rlim_max);
    }
};

WW_TEST_MAIN(TestServerSocket)
#include "tst_serversocket.moc"
