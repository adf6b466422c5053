#pragma once

#include "ClientWindows.h"
#include "TestServer.h"

#include <QTest>
#include <memory>

// A client connected to a test server, counting the reads it has handled; more
// values of the client's key can be given.
struct Connected
{
    TestServer Server;
    std::unique_ptr<ClientWindows> Client;
    int Reads = 0;

    explicit Connected(const QByteArray& moreValues = {})
    {
        Client = std::make_unique<ClientWindows>(ServerAt(Server.Port) + moreValues);
        CountReads();
        if (!QTest::qWaitFor([this] { return Server.Accept(); }) || !QTest::qWaitFor([this] { return Active(); }))
            qFatal("the client did not connect");
    }

    void CountReads()
    {
        auto handler = Client->Main->ClientSocket->OnRead;
        Client->Main->ClientSocket->OnRead = [this, handler] {
            handler();
            ++Reads;
        };
    }

    bool Active() const { return Client->Main->ClientSocket->Active(); }
    TWirewatchClient& Main() const { return *Client->Main; }

    // Sends the bytes and waits until the client has read them.
    bool Deliver(const QByteArray& bytes)
    {
        const int before = Reads;
        Server.Send(bytes);
        return QTest::qWaitFor([&] { return Reads > before; });
    }
};
