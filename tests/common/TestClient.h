#pragma once

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A plain TCP client on a loopback address of its choice, which reads only when
// told to, so a test decides what the server's peer does.
class TestClient
{
public:
    // Connects from the given source address; the listen queue completes the
    // connect at once, whether or not the server has accepted yet.
    TestClient(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0)
        : Handle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0)
            setsockopt(Handle, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in source {};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        bind(Handle, reinterpret_cast<sockaddr*>(&source), sizeof source);
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Connected = ::connect(Handle, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
        fcntl(Handle, F_SETFL, O_NONBLOCK);
    }
    ~TestClient()
    {
        if (Handle >= 0)
            close(Handle);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Everything received so far, after reading what is waiting now.
    const QByteArray& Received()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t count = recv(Handle, buffer, sizeof buffer, 0);
            if (count > 0) {
                Bytes.append(buffer, count);
                continue;
            }
            if (count == 0 || (errno != EAGAIN && errno != EINTR))
                Ended = true;
            if (count < 0 && errno == EINTR)
                continue;
            return Bytes;
        }
    }

    // True once the server closed the connection (after reading all it sent).
    bool ClosedByServer()
    {
        Received();
        return Ended;
    }

    void Send(const QByteArray& data) { [[maybe_unused]] ssize_t ignored = send(Handle, data.constData(), data.size(), MSG_NOSIGNAL); }

    // Ends the connection with a reset instead of an orderly close.
    void Reset()
    {
        linger abort { 1, 0 };
        setsockopt(Handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(Handle);
        Handle = -1;
    }

    void Close()
    {
        close(Handle);
        Handle = -1;
    }

    bool Connected = false;

private:
    int Handle;
    QByteArray Bytes;
    bool Ended = false;
};
