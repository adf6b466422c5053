#pragma once

#include "TestServer.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

// For tests that run the built client in its command-line modes as a script or
// a status bar runs it: without a display, with its settings and runtime folder
// in a folder of the test's own.

inline QProcessEnvironment CommandLineEnvironment(const QString& folder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A mode that wanted a display would abort here.
    for (const char* display : { "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY" })
        environment.remove(display);
    environment.insert("WIREWATCH_REGISTRY", folder);
    environment.insert("XDG_RUNTIME_DIR", folder);
    return environment;
}

inline bool StartCommandLineClient(QProcess& client, const QStringList& arguments, const QString& folder)
{
    const QString binary = qEnvironmentVariable("WW_CLIENT_BINARY");
    client.setProcessEnvironment(CommandLineEnvironment(folder));
    client.start(binary, arguments);
    if (client.waitForStarted())
        return true;
    qWarning("cannot start '%s': %s", qPrintable(binary), qPrintable(client.errorString()));
    return false;
}

inline QString LoopbackAddress(uint16_t port)
{
    return "127.0.0.1:" + QString::number(port);
}

// The client's next connection.
inline bool Accepted(TestServer& server, int timeout = 5000)
{
    return QTest::qWaitFor([&] { return server.Accept(); }, timeout);
}

// waitForFinished says false for a process that ended while the test waited for
// something else.
inline bool Ended(QProcess& process, int timeout = 15000)
{
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeout);
}

// Sends, and waits until the client has read it, so that the next send is a
// read of its own.
inline void SendAndWaitRead(TestServer& server, const QByteArray& bytes)
{
    server.Send(bytes);
    QTRY_VERIFY(server.PeerHasReadAll());
}

// The complete lines a process has written so far.
class OutputLines
{
public:
    explicit OutputLines(QProcess& process)
        : Process(process)
    {
    }
    const QStringList& operator()()
    {
        while (Process.canReadLine())
            Lines.append(QString::fromUtf8(Process.readLine()).chopped(1));
        return Lines;
    }

private:
    QProcess& Process;
    QStringList Lines;
};
