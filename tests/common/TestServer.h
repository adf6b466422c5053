#pragma once

#include <QByteArray>
#include <QFile>
#include <QTest>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Ports.h"

// A socket listening on 127.0.0.1 at a test port.
inline int ListenOnLoopback(int backlog, uint16_t& port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    port = BindTestPort(listener, htonl(INADDR_LOOPBACK));
    listen(listener, backlog);
    return listener;
}

// A listening socket on 127.0.0.1 that a test drives by hand: it accepts when
// told to and sends exactly the bytes it is given.
class TestServer
{
public:
    TestServer()
        : Listener(ListenOnLoopback(16, Port))
    {
    }
    ~TestServer()
    {
        Drop();
        close(Listener);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Takes the next waiting connection; false while none is waiting.
    bool Accept()
    {
        sockaddr_in peer {};
        socklen_t size = sizeof peer;
        const int handle = accept4(Listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (handle < 0)
            return false;
        Drop();
        Connection = handle;
        PeerPort = ntohs(peer.sin_port);
        ++Accepted;
        return true;
    }

    // True once the client has read everything sent to it, or has gone: the
    // kernel's table lists no unacknowledged bytes on this side and no unread
    // ones on the client's. A test waits for it to keep two sends two reads.
    bool PeerHasReadAll() const
    {
        QFile table("/proc/net/tcp");
        if (!table.open(QIODevice::ReadOnly))
            return false;
        const auto port = [](uint16_t number) { return ":" + QByteArray::number(number, 16).toUpper().rightJustified(4, '0'); };
        const QByteArray own = port(Port), peer = port(PeerPort);
        for (const QByteArray& line : table.readAll().split('\n')) {
            // sl, local address, remote address, state, tx_queue:rx_queue, ...
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 5)
                continue;
            const QList<QByteArray> queues = fields[4].split(':');
            const bool unacknowledged = fields[1].endsWith(own) && fields[2].endsWith(peer) && queues[0].toUInt(nullptr, 16) > 0;
            const bool unread = fields[1].endsWith(peer) && fields[2].endsWith(own) && queues.value(1).toUInt(nullptr, 16) > 0;
            if (unacknowledged || unread)
                return false;
        }
        return true;
    }

    void Send(const QByteArray& bytes)
    {
        [[maybe_unused]] ssize_t ignored = send(Connection, bytes.constData(), bytes.size(), MSG_NOSIGNAL);
    }

    // Sends that many bytes, the text over and over, as fast as the client
    // takes them, from a thread of its own, while the test goes on; the
    // connection's end stops it. Once for each connection.
    void Flood(qint64 total, const QByteArray& text)
    {
        Flooded = 0;
        Flooding = true;
        Flooder = std::thread([this, total, block = text.repeated(qMax<qsizetype>(1, (64 << 10) / text.size()))] {
            while (Flooded < total) {
                const ssize_t sent = send(Connection, block.constData(), size_t(qMin<qint64>(block.size(), total - Flooded)),
                    MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                Flooded += sent;
            }
            Flooding = false;
        });
    }
    std::atomic<qint64> Flooded = 0;
    std::atomic<bool> Flooding = false;

    // Ends the connection in order, or with a reset.
    void Close() { Drop(); }
    void Reset()
    {
        linger abort { 1, 0 };
        setsockopt(Connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Drop();
    }

    // Stops listening, so that connects are refused.
    void StopListening()
    {
        close(Listener);
        Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }

    uint16_t Port = 0;
    uint16_t PeerPort = 0;
    int Accepted = 0;

private:
    void Drop()
    {
        if (Flooder.joinable()) {
            shutdown(Connection, SHUT_RDWR);
            Flooder.join();
        }
        if (Connection >= 0)
            close(Connection);
        Connection = -1;
    }

    int Listener;
    int Connection = -1;
    std::thread Flooder;
};

// A listening socket on 127.0.0.1 whose queue is full and never taken: Linux
// drops further handshakes without a word, so a connect to it stays unanswered,
// as one to a machine that is silent.
class SilentServer
{
public:
    SilentServer()
        : Listener(ListenOnLoopback(0, Port))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(Port);
        for (int& filler : Fillers) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~SilentServer()
    {
        for (int filler : Fillers)
            close(filler);
        close(Listener);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    uint16_t Port = 0;

private:
    int Listener;
    int Fillers[2] = { -1, -1 };
};
