#pragma once

#include "Ports.h"
#include "Programs.h"
#include "TestClient.h"

#include <QProcess>
#include <QStringList>
#include <QTest>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

// An environment with no display, no desktop and no session bus of the machine,
// whose settings, instance lock and simulated line are in the folder.
inline QProcessEnvironment BareEnvironment(const QString& folder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
             "XDG_CURRENT_DESKTOP", "BROWSER", "DEFAULT_BROWSER" })
        environment.remove(name);
    environment.insert("XDG_RUNTIME_DIR", folder);
    environment.insert("WIREWATCH_REGISTRY", folder);
    environment.insert("WIREWATCH_LINES", folder + "/lines");
    return environment;
}

// The server with --service, its standard error kept line by line (or sent to
// a file the test names).
struct ServiceProcess
{
    QProcess Process;
    ErrorLines Log { Process };

    ServiceProcess(const QString& program, const QString& folder, const QString& errorFile = {})
    {
        // A service runs offscreen whatever its environment asks for.
        QProcessEnvironment environment = BareEnvironment(folder);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        Process.setProcessEnvironment(environment);
        if (!errorFile.isEmpty())
            Process.setStandardErrorFile(errorFile);
        Process.start(program, { "--service" });
    }
    ~ServiceProcess()
    {
        if (Process.state() != QProcess::NotRunning) {
            Process.kill();
            Process.waitForFinished();
        }
    }

    QStringList Lines() { return Log(); }
    QStringList Matching(const QString& pattern) { return Log.Matching(pattern); }
    bool HasLine(const QString& pattern) { return Log.Has(pattern); }
    [[nodiscard]] bool Signal(int signal) { return SendSignal(Process, signal); }
    int Stop() { return StopWithSigterm(Process); }
};

// Connects, retrying until the server listens; nothing when it never does.
inline std::unique_ptr<TestClient> ConnectedClient(uint16_t port, const char* from)
{
    std::unique_ptr<TestClient> client;
    if (!QTest::qWaitFor(
            [&] { return (client = std::make_unique<TestClient>(port, from))->Connected; }, 10000))
        return nullptr;
    return client;
}

// A test port held by a listener of the test's own, as another server would.
struct TakenPort
{
    int Handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t Port = BindTestPort(Handle, htonl(INADDR_ANY));

    TakenPort() { listen(Handle, 1); }
    ~TakenPort() { Release(); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    void Release()
    {
        if (Handle >= 0)
            close(Handle);
        Handle = -1;
    }
};
