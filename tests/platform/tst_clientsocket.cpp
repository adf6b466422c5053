#include "ClientSocket.h"

#include "NetworkNamespace.h"
#include "Ports.h"
#include "TestApplication.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t PortOf(int handle, int (*name)(int, sockaddr*, socklen_t*))
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    name(handle, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// The server's end of one connection.
class Peer
{
public:
    explicit Peer(int handle)
        : Handle(handle)
    {
    }
    ~Peer()
    {
        if (Handle >= 0)
            close(Handle);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Sends what the kernel takes now; true once nothing is left to send.
    bool Send(QByteArray& unsent)
    {
        const ssize_t sent = send(Handle, unsent.constData(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            unsent.remove(0, sent);
        return unsent.isEmpty();
    }
    void SendAll(QByteArray text) { QVERIFY(Send(text)); }

    void Close()
    {
        close(Handle);
        Handle = -1;
    }
    // Closing with a zero linger time resets the connection.
    void Reset()
    {
        const linger abort { 1, 0 };
        setsockopt(Handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }

    // The client's descriptor for this connection, found among the process's own.
    int ClientHandle() const
    {
        const uint16_t port = PortOf(Handle, getpeername);
        for (int handle = 0; handle < 1024; ++handle)
            if (handle != Handle && PortOf(handle, getsockname) == port)
                return handle;
        return -1;
    }

    int Handle;
};

// A listening socket on 127.0.0.1: the kernel completes connections on its queue,
// and the test takes them when it likes.
class TestServer
{
public:
    explicit TestServer(int backlog = SOMAXCONN)
        : Handle(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        Port = BindTestPort(Handle, htonl(INADDR_LOOPBACK));
        listen(Handle, backlog);
    }
    virtual ~TestServer() { close(Handle); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Waits for the next connection on the queue.
    std::unique_ptr<Peer> Accept(int timeoutMs = 10000)
    {
        pollfd ready { Handle, POLLIN, 0 };
        if (poll(&ready, 1, timeoutMs) != 1)
            return nullptr;
        return std::make_unique<Peer>(accept4(Handle, nullptr, nullptr, SOCK_CLOEXEC));
    }

    int Handle;
    uint16_t Port;
};

// A port that nothing listens at.
uint16_t ClosedPort()
{
    return TestServer().Port;
}

// A server whose queue is full: an attempt to it stays under way, its handshake
// unanswered, until the queue is taken and the client tries again a second later.
class StalledServer : public TestServer
{
public:
    StalledServer()
        : TestServer(0)
        , Filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in address = Loopback(Port);
        ::connect(Filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~StalledServer() override { close(Filler); }

    void Release() { FillerPeer = Accept(); }

    int Filler;
    std::unique_ptr<Peer> FillerPeer;
};

QString SystemText(int errorCode)
{
    return QString::fromLocal8Bit(strerror(errorCode));
}

enum class Target { Listening, Refused, UnreachableAtOnce, Stalled };

} // namespace

Q_DECLARE_METATYPE(Target)

class TestClientSocket : public QObject
{
    Q_OBJECT

    std::unique_ptr<TClientSocket> Socket;
    TestServer Server;
    // Each event, with the state the handler sees: "connect error", "disconnect
    // error, active at 127.0.0.1", "disconnect after 'Lines open'".
    QStringList Log;
    QList<int> ErrorCodes;
    QByteArray Received;
    // Each text read, as it came.
    QList<QByteArray> Reads;
    bool LeaveErrorCode = false;
    int UnreadNotifications = 0;
    std::function<void()> AfterRead, AfterError, AfterDisconnect;

    // Through a copy: a step may replace itself.
    static void Call(std::function<void()> step)
    {
        if (step)
            step();
    }

    QString Seen() const
    {
        return Socket->Active() ? QStringLiteral(", active at ") + Socket->RemoteAddress() : QString();
    }

    void Open(int32_t port, const QString& address = QStringLiteral("127.0.0.1"))
    {
        Socket->Address = address;
        Socket->Port = port;
        Socket->Open();
    }

    // Returns the server it opened to, if any, to keep while the test runs.
    std::unique_ptr<TestServer> OpenTo(Target target)
    {
        std::unique_ptr<TestServer> server;
        switch (target) {
        case Target::Listening:
            server = std::make_unique<TestServer>();
            break;
        case Target::Refused:
            Open(ClosedPort());
            break;
        case Target::UnreachableAtOnce:
            // The kernel refuses a TCP connection to a broadcast address at once.
            Open(Server.Port, QStringLiteral("255.255.255.255"));
            break;
        case Target::Stalled:
            server = std::make_unique<StalledServer>();
            break;
        }
        if (server)
            Open(server->Port);
        return server;
    }

    std::unique_ptr<Peer> Connect()
    {
        Open(Server.Port);
        auto peer = Server.Accept();
        [&] { QTRY_VERIFY(Socket->Active()); }();
        return peer;
    }

    // Events still due to the component have had many chances to arrive once a
    // second connection has been made and has carried data.
    void Settle()
    {
        TClientSocket other;
        bool read = false;
        other.OnRead = [&] { read = !other.ReceiveText().isEmpty(); };
        other.Address = QStringLiteral("127.0.0.1");
        other.Port = Server.Port;
        other.Open();
        const auto peer = Server.Accept();
        QVERIFY(peer);
        peer->SendAll("x");
        QTRY_VERIFY(read);
    }

private slots:
    void init()
    {
        Socket = std::make_unique<TClientSocket>();
        Log.clear();
        ErrorCodes.clear();
        Received.clear();
        Reads.clear();
        LeaveErrorCode = false;
        UnreadNotifications = 0;
        AfterRead = AfterError = AfterDisconnect = nullptr;
        Socket->OnRead = [this] {
            if (UnreadNotifications > 0) {
                --UnreadNotifications;
                return;
            }
            const QByteArray text = Socket->ReceiveText();
            Received += text;
            if (!text.isEmpty())
                Reads << text;
            Call(AfterRead);
        };
        Socket->OnError = [this](TErrorEvent kind, int& errorCode) {
            static const char* const kinds[]
                = { "general", "send", "receive", "connect", "disconnect", "accept" };
            Log << QStringLiteral("%1 error").arg(kinds[kind]) + Seen();
            ErrorCodes << errorCode;
            if (!LeaveErrorCode)
                errorCode = 0;
            Call(AfterError);
        };
        Socket->OnDisconnect = [this] {
            Log << QStringLiteral("disconnect after '%1'").arg(QString::fromLatin1(Received)) + Seen();
            Call(AfterDisconnect);
        };
    }

    void cleanup()
    {
        Socket.reset();
        QCOMPARE(Application->AnsweredBoxes.size(), 0);
    }

    void connectsAndReceives_data()
    {
        QTest::addColumn<QList<QByteArray>>("texts");
        QTest::newRow("one text") << QList<QByteArray> { "Lines open" };
        QTest::newRow("back to back") << QList<QByteArray> { "Lines closed", "Lines open" };
        QTest::newRow("any bytes") << QList<QByteArray> { QByteArray("\0\r\n\xff", 4) };
        QTest::newRow("as long as a read may be") << QList<QByteArray> { QByteArray(TClientSocket::ReadLimit, 'x') };
    }

    void connectsAndReceives()
    {
        QFETCH(QList<QByteArray>, texts);
        QCOMPARE(Socket->LocalAddress(), QString());
        Open(Server.Port);
        QVERIFY(!Socket->Active());
        QCOMPARE(Socket->RemoteAddress(), QString());
        const auto peer = Server.Accept();
        QVERIFY(peer);
        QTRY_VERIFY(Socket->Active());
        QCOMPARE(Socket->RemoteAddress(), QStringLiteral("127.0.0.1"));
        QCOMPARE(Socket->LocalAddress(), QStringLiteral("127.0.0.1"));

        const QByteArray expected = texts.join();
        QList<QByteArray> unsent = texts;
        const auto delivered = [&] {
            while (!unsent.isEmpty() && peer->Send(unsent.first()))
                unsent.removeFirst();
            return unsent.isEmpty() && Received.size() == expected.size();
        };
        QTRY_VERIFY(delivered());
        QCOMPARE(Received, expected);
        QCOMPARE(Log, QStringList());
    }

    void longReadGivesItsStartOnly_data()
    {
        QTest::addColumn<qsizetype>("length");
        QTest::newRow("one byte too long") << TClientSocket::ReadLimit + 1;
        // Read in pieces of the limit, its last piece would look like a read of its own.
        QTest::newRow("a status message after whole pieces") << 3 * TClientSocket::ReadLimit + 10;
    }

    // A read longer than the limit is no status message, however it ends: its
    // start is its text, and nothing of the rest comes as a read. The next text
    // after the connection was found empty is a read of its own. The whole text
    // waits at the client before it reads.
    void longReadGivesItsStartOnly()
    {
        QFETCH(qsizetype, length);
        const auto peer = Connect();
        const int client = peer->ClientHandle();
        QVERIFY(client >= 0);
        const auto waiting = [](int handle, unsigned long request) {
            int count = -1;
            ioctl(handle, request, &count);
            return count;
        };
        const QByteArray text = QByteArray(length - 10, 'x') + "Lines open";
        QByteArray unsent = text;
        QTRY_VERIFY(peer->Send(unsent) && waiting(peer->Handle, TIOCOUTQ) == 0 && waiting(client, FIONREAD) == 0);
        QCOMPARE(Reads, QList<QByteArray> { text.left(TClientSocket::ReadLimit) });

        peer->SendAll("Lines open");
        QTRY_COMPARE(Reads.size(), 2);
        QCOMPARE(Reads.last(), QByteArray("Lines open"));
        QCOMPARE(Log, QStringList());
    }

    void attemptUnderWay()
    {
        StalledServer stalled;
        Open(stalled.Port);
        QCOMPARE(Socket->LocalAddress(), QStringLiteral("127.0.0.1"));
        Socket->Close();
        Settle();
        QVERIFY(!Socket->Active());
        QCOMPARE(Socket->RemoteAddress(), QString());
        QCOMPARE(Log, QStringList());

        stalled.Release();
        const auto peer = stalled.Accept();
        QVERIFY(peer);
        QTRY_VERIFY(Socket->Active());
        peer->SendAll("Lines open");
        QTRY_COMPARE(Received, QByteArray("Lines open"));
        QCOMPARE(Log, QStringList());
    }

    // Edge-triggered, the bytes would wait for ever unless the component looked again.
    void bytesTheHandlerLeavesAreNotifiedAgain()
    {
        const auto peer = Connect();
        UnreadNotifications = 2;
        peer->SendAll("Lines open");
        QTRY_COMPARE(Received, QByteArray("Lines open"));
        QCOMPARE(UnreadNotifications, 0);
    }

    void serverCloses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("duringAttempt");
        QTest::newRow("after data") << QByteArray("Lines open") << false;
        QTest::newRow("without data") << QByteArray() << false;
        QTest::newRow("before the client knew it was connected") << QByteArray("Lines open") << true;
    }

    void serverCloses()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, duringAttempt);
        Open(Server.Port);
        auto peer = Server.Accept();
        QVERIFY(peer);
        if (!duringAttempt)
            QTRY_VERIFY(Socket->Active());
        peer->SendAll(text);
        peer->Close();
        QTRY_COMPARE(Log.size(), 1);
        QCOMPARE(Log, QStringList { QStringLiteral("disconnect after '%1'").arg(QString::fromLatin1(text)) });
        QVERIFY(!Socket->Active());
        QCOMPARE(Socket->RemoteAddress(), QString());
        QCOMPARE(Socket->LocalAddress(), QString());
        Settle();
        QCOMPARE(Log.size(), 1);
    }

    // The connection is useless but stays until the client closes it.
    void serverResets()
    {
        const auto peer = Connect();
        peer->Reset();
        QTRY_COMPARE(Log.size(), 1);
        QCOMPARE(Log.last(), QStringLiteral("disconnect error, active at 127.0.0.1"));
        QCOMPARE(ErrorCodes, QList<int> { ECONNRESET });
        QVERIFY(Socket->Active());
        QCOMPARE(Socket->RemoteAddress(), QStringLiteral("127.0.0.1"));
        // A dead connection that woke again would report again meanwhile.
        Settle();
        QCOMPARE(Log.size(), 1);

        Socket->Close();
        QCOMPARE(Log.size(), 2);
        QCOMPARE(Log.last(), QStringLiteral("disconnect after ''"));
        QVERIFY(!Socket->Active());
        Socket->Close();
        QCOMPARE(Log.size(), 2);
    }

    void failedAttempt_data()
    {
        QTest::addColumn<Target>("target");
        QTest::addColumn<int>("errorCode");
        QTest::newRow("refused") << Target::Refused << ECONNREFUSED;
        QTest::newRow("unreachable, known at once") << Target::UnreachableAtOnce << ENETUNREACH;
    }

    void failedAttempt()
    {
        QFETCH(Target, target);
        QFETCH(int, errorCode);
        const auto server = OpenTo(target);
        QCOMPARE(Log, QStringList());
        QTRY_COMPARE(Log, QStringList { "connect error" });
        QCOMPARE(ErrorCodes, QList<int> { errorCode });
        QVERIFY(!Socket->Active());
        QCOMPARE(Socket->LocalAddress(), QString());
        Socket->Close();
        Settle();
        QCOMPARE(Log.size(), 1);
    }

    // Nothing answers: the attempt gives up after about 20 s, as a Windows connect
    // did, instead of after the kernel's two minutes of retries. The server, whose
    // full queue drops the handshake, sits in a network namespace of the test's own.
    void unansweredAttemptGivesUp()
    {
        OwnNetworkNamespace isolated;
        if (!isolated.Error.isEmpty())
            QSKIP(qPrintable("A server that drops the handshake needs a network namespace of its own: " + isolated.Error));
        StalledServer stalled;
        QElapsedTimer clock;
        clock.start();
        Open(stalled.Port);
        QTRY_COMPARE_WITH_TIMEOUT(Log, QStringList { "connect error" }, 60000);
        QVERIFY2(clock.elapsed() > 18000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(ErrorCodes, QList<int> { ETIMEDOUT });
        QVERIFY(!Socket->Active());
        QCOMPARE(Socket->LocalAddress(), QString());
    }

    void unhandledErrorReachesTheErrorBox_data() { failedAttempt_data(); }

    void unhandledErrorReachesTheErrorBox()
    {
        QFETCH(Target, target);
        QFETCH(int, errorCode);
        LeaveErrorCode = true;
        Application->SetNextAnswer(mrOk);
        const auto server = OpenTo(target);
        QTRY_COMPARE(Application->AnsweredBoxes.size(), 1);
        QCOMPARE(Application->AnsweredBoxes.takeLast().Text,
            QStringLiteral("Socket error: %1 (%2)").arg(SystemText(errorCode)).arg(errorCode));
        QCOMPARE(Log, QStringList { "connect error" });
    }

    void addressOrPortNotUsable_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << QString() << 5001 << "No server address to connect to";
        const QList<std::pair<const char*, QString>> unparsable = { { "name", "abc" },
            { "short form", "127.1" }, { "leading zero", "010.0.0.1" }, { "blank", " 127.0.0.1" },
            { "NUL inside", QStringLiteral("127.0.0.1") + QChar::Null + QStringLiteral("x") } };
        for (const auto& [name, address] : unparsable)
            QTest::newRow(name) << address << 5001
                                << QStringLiteral("'%1' is not an IPv4 address").arg(address);
        // 0 would be sent to the kernel as is; above 65535 only the lowest 16 bits would count.
        for (const int port : { 0, -1, 65536, 0x10000 + 5001 })
            QTest::addRow("port %d", port)
                << "127.0.0.1" << port << QStringLiteral("Port %1 is outside the range 1 to 65535").arg(port);
    }

    // Also from a held connection, which is given up without a word.
    void addressOrPortNotUsable()
    {
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(QString, message);
        const auto peer = Connect();
        try {
            Open(port, address);
            QFAIL("opened");
        } catch (const ESocketError& error) {
            QCOMPARE(error.Message, message);
        }
        QCOMPARE(Log, QStringList { "disconnect after ''" });
        QVERIFY(!Socket->Active());
        QCOMPARE(Socket->LocalAddress(), QString());
    }

    void openGivesUpTheAttemptUnderWay_data()
    {
        QTest::addColumn<Target>("first");
        QTest::newRow("connected, not yet known") << Target::Listening;
        QTest::newRow("refused, not yet known") << Target::Refused;
        QTest::newRow("unreachable, known at once") << Target::UnreachableAtOnce;
        QTest::newRow("unanswered") << Target::Stalled;
    }

    void openGivesUpTheAttemptUnderWay()
    {
        QFETCH(Target, first);
        const auto server = OpenTo(first);
        TestServer second;
        Open(second.Port);
        const auto peer = second.Accept();
        QVERIFY(peer);
        peer->SendAll("Lines open");
        QTRY_COMPARE(Received, QByteArray("Lines open"));
        QCOMPARE(Socket->RemoteAddress(), QStringLiteral("127.0.0.1"));
        Settle();
        QCOMPARE(Log, QStringList());
    }

    void destroyingIsSilent_data() { openGivesUpTheAttemptUnderWay_data(); }

    void destroyingIsSilent()
    {
        QFETCH(Target, first);
        const auto server = OpenTo(first);
        Socket.reset();
        Settle();
        QCOMPARE(Log, QStringList());
    }

    void destroyingAConnectionIsSilent()
    {
        const auto peer = Connect();
        peer->SendAll("Lines open");
        peer->Close();
        Socket.reset();
        Settle();
        QCOMPARE(Log, QStringList());
    }

    // The connection is closed, and what had arrived before the failure is gone.
    void receiveFailureCloses()
    {
        const auto peer = Connect();
        QByteArray text = "never read";
        AfterRead = [&] {
            AfterRead = nullptr;
            // The reset reaches the client's socket before the client reads.
            pollfd reset { peer->ClientHandle(), 0, 0 };
            QVERIFY(reset.fd >= 0);
            peer->SendAll(" and more");
            peer->Reset();
            QCOMPARE(poll(&reset, 1, 10000), 1);
            text = Socket->ReceiveText();
        };
        peer->SendAll("Lines");
        QTRY_COMPARE(Log.size(), 1);
        QCOMPARE(Log, QStringList { "disconnect after 'Lines'" });
        QCOMPARE(text, QByteArray());
        QVERIFY(!Socket->Active());
    }

    // As when a message box is open in a handler: events go on in its loop.
    void connectErrorHandlerWithNestedLoop()
    {
        std::unique_ptr<Peer> peer;
        AfterError = [&] {
            QEventLoop modal;
            AfterRead = [&] { modal.quit(); };
            Open(Server.Port);
            peer = Server.Accept();
            QVERIFY(peer);
            peer->SendAll("Lines open");
            modal.exec();
            AfterRead = nullptr;
        };
        Open(ClosedPort());
        QTRY_COMPARE(Received, QByteArray("Lines open"));
        QVERIFY(Socket->Active());
        Settle();
        QCOMPARE(Log, QStringList { "connect error" });
    }

    void readHandlerWithNestedLoop()
    {
        const auto peer = Connect();
        AfterRead = [&] {
            AfterRead = nullptr;
            QEventLoop modal;
            AfterDisconnect = [&] { modal.quit(); };
            peer->SendAll(" and more");
            peer->Close();
            modal.exec();
        };
        peer->SendAll("Lines open");
        QTRY_COMPARE(Log.size(), 1);
        QCOMPARE(Log, QStringList { "disconnect after 'Lines open and more'" });
        Settle();
        QCOMPARE(Log.size(), 1);
    }

    void disconnectHandlerOpensAnew()
    {
        const auto peer = Connect();
        TestServer next;
        AfterDisconnect = [&] {
            Socket->Close();
            Open(next.Port);
        };
        peer->Close();
        QTRY_COMPARE(Log.size(), 1);
        const auto nextPeer = next.Accept();
        QVERIFY(nextPeer);
        QTRY_VERIFY(Socket->Active());
        nextPeer->SendAll("Lines open");
        QTRY_COMPARE(Received, QByteArray("Lines open"));
        QCOMPARE(Log, QStringList { "disconnect after ''" });
    }
};

WW_TEST_MAIN(TestClientSocket)
#include "tst_clientsocket.moc"
