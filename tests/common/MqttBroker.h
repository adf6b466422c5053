#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "Ports.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

// A mosquitto of the test's own on 127.0.0.1 at a test port, without
// persistence: a restart forgets every retained topic. Further lines of its
// configuration (TLS, passwords) go into Config before the start.
class MqttBroker
{
public:
    explicit MqttBroker(uint16_t port = FreePort())
        : Port(port)
    {
    }
    ~MqttBroker() { Stop(); }
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    QString FilePath(const QString& name) const { return Folder.filePath(name); }

    // False, saying why, when it does not listen within 10 s.
    [[nodiscard]] bool Start()
    {
        // As root it would take another user's rights, which cannot read the
        // test's folder.
        const passwd* user = getpwuid(geteuid());
        QFile config(FilePath("mosquitto.conf"));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write("listener " + QByteArray::number(Port) + " 127.0.0.1\npersistence false\nlog_dest none\n");
        if (user)
            config.write(QByteArray("user ") + user->pw_name + "\n");
        if (!Config.contains("allow_anonymous"))
            config.write("allow_anonymous true\n");
        config.write(Config);
        config.close();
        Process.setProcessChannelMode(QProcess::ForwardedChannels);
        Process.start("mosquitto", { "-c", config.fileName() });
        if (!Process.waitForStarted()) {
            qWarning("cannot start mosquitto: %s", qPrintable(Process.errorString()));
            return false;
        }
        if (QTest::qWaitFor([this] { return Listening() || Process.state() != QProcess::Running; }, 10000) && Listening())
            return true;
        qWarning("mosquitto does not listen on port %d", Port);
        return false;
    }

    void Stop(int signal = SIGKILL)
    {
        if (Process.state() == QProcess::NotRunning)
            return;
        Signal(SIGCONT);
        Signal(signal);
        Process.waitForFinished(10000);
    }
    void Signal(int signal)
    {
        if (Process.processId() > 0)
            ::kill(pid_t(Process.processId()), signal);
    }

    bool Listening() const
    {
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(Port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        return connected;
    }

    const uint16_t Port;
    QTemporaryDir Folder;
    QByteArray Config;

private:
    QProcess Process;
};

// mosquitto_sub on a broker of the test, one line per message received:
// "<retained 0|1> <topic> <payload>".
class MqttSubscriber
{
public:
    MqttSubscriber(uint16_t port, const QString& topics, const QStringList& extra = {})
    {
        Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Process.start("mosquitto_sub",
            QStringList { "-h", "127.0.0.1", "-p", QString::number(port), "-v", "-F", "%r %t %p", "-t", topics } + extra);
        Process.waitForStarted();
    }
    ~MqttSubscriber()
    {
        Process.kill();
        Process.waitForFinished();
    }

    const QList<QByteArray>& Lines()
    {
        Pending += Process.readAllStandardOutput();
        for (qsizetype end; (end = Pending.indexOf('\n')) >= 0; Pending.remove(0, end + 1))
            Received.append(Pending.left(end));
        return Received;
    }
    bool Saw(const QByteArray& line) { return Lines().contains(line); }
    // The payload of the last message on the topic, or nothing.
    QByteArray Last(const QByteArray& topic)
    {
        const QByteArray prefix = " " + topic + " ";
        for (qsizetype i = Lines().size() - 1; i >= 0; --i)
            if (Received[i].mid(1).startsWith(prefix))
                return Received[i].mid(1 + prefix.size());
        return {};
    }

private:
    QProcess Process;
    QByteArray Pending;
    QList<QByteArray> Received;
};
