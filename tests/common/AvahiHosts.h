#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "DesktopProcess.h"
#include "PrivateBus.h"
#include "Programs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <unistd.h>

// A service as avahi-browse resolved it.
struct BrowsedService
{
    QString Interface;
    QString Name;
    QString Type;
    QString HostName;
    QString Address;
    uint16_t Port = 0;
    QStringList Txt;
};

// Services as a running `avahi-browse -rp` reports them: resolved ones are
// listed, and go once the browser says they left.
class ServiceWatch
{
public:
    ServiceWatch(const QStringList& command, const QProcessEnvironment& environment)
    {
        Browser.setProcessEnvironment(environment);
        Browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Browser.start(command.first(), command.mid(1));
        if (!Browser.waitForStarted())
            qFatal("cannot start avahi-browse: %s", qPrintable(Browser.errorString()));
    }
    ~ServiceWatch()
    {
        Browser.terminate();
        if (!Browser.waitForFinished(5000))
            Browser.kill();
    }
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    QList<BrowsedService> Services()
    {
        Pending += Browser.readAllStandardOutput();
        qsizetype end;
        while ((end = Pending.indexOf('\n')) >= 0) {
            Take(QString::fromUtf8(Pending.left(end)));
            Pending.remove(0, end + 1);
        }
        return Found;
    }

    // The one service of that name, or an empty one (port 0).
    BrowsedService Named(const QString& name)
    {
        const QList<BrowsedService> services = Services();
        for (const BrowsedService& service : services) {
            if (service.Name == name)
                return service;
        }
        return {};
    }

    // Lines of `avahi-browse -p`: fields separated by ';', names with avahi's
    // escapes (\032 for a space, \. for a dot).
    static QString Unescape(const QString& text)
    {
        QString plain;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QString code = text.mid(i + 1, 3);
            if (text[i] != QLatin1Char('\\') || i + 1 == text.size())
                plain += text[i];
            else if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](QChar c) { return c.isDigit(); }))
                plain += QChar(code.toUInt()), i += 3;
            else
                plain += text[++i];
        }
        return plain;
    }

private:
    void Take(const QString& line)
    {
        const QStringList fields = line.split(QLatin1Char(';'));
        if (fields.size() < 6)
            return;
        const QString name = Unescape(fields[3]);
        const auto same = [&](const BrowsedService& service) {
            return service.Interface == fields[1] && service.Name == name && service.Type == fields[4];
        };
        if (fields[0] == QLatin1String("-")) {
            Found.removeIf(same);
        } else if (fields[0] == QLatin1String("=") && fields.size() >= 10) {
            Found.removeIf(same);
            BrowsedService service { fields[1], name, fields[4], fields[6], fields[7], uint16_t(fields[8].toUInt()), {} };
            static const QRegularExpression quoted(QStringLiteral("\"([^\"]*)\""));
            for (const QRegularExpressionMatch& match : quoted.globalMatch(fields.mid(9).join(QLatin1Char(';'))))
                service.Txt.append(match.captured(1));
            Found.append(service);
        }
    }

    QProcess Browser;
    QByteArray Pending;
    QList<BrowsedService> Found;
};

// Two hosts of one LAN for DNS-SD: two network namespaces joined by a veth pair
// (10.77.0.1 and 10.77.0.2), each with a system bus of its own and its own
// avahi-daemon, never the machine's. The namespaces belong to processes of the
// fixture, not to names in /run/netns, so the kernel tears everything down when
// the test dies; programs started in a host die with the test as well. Needs
// root: SkipReason says so otherwise.
class AvahiHosts
{
public:
    static constexpr int Count = 2;

    AvahiHosts()
    {
        if (geteuid() != 0) {
            SkipReason = QStringLiteral("needs root for network namespaces");
            return;
        }
        const QString tag = QString::number(getpid());
        Folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/wwavahi-" + tag + "-XXXXXX");
        for (int host = 0; host < Count; ++host) {
            Host& h = Hosts[host];
            h.Letter = QChar('a' + host);
            h.Name = QStringLiteral("wwlan") + tag + h.Letter;
            h.Interface = QStringLiteral("wwv") + tag + h.Letter;
            h.Address = QStringLiteral("10.77.0.%1").arg(host + 1);
            h.Holder = DesktopProcess::Start({ "unshare", "--net", "sleep", "infinity" });
            WaitForOwnNamespace(h.Holder);
            // dbus-daemon wants a listen element in its configuration, even with the address given.
            const QByteArray socket = QFile::encodeName(Path(QStringLiteral("bus-") + h.Letter));
            const QString busConfig = Path(QStringLiteral("bus-%1.conf").arg(h.Letter));
            ReplaceFile(busConfig, QByteArray(SystemBusConfig).replace("SOCKET", socket));
            h.Bus = std::make_unique<PrivateBus>(socket, QFile::encodeName(busConfig));
            ReplaceFile(DaemonConfig(host),
                "[server]\nhost-name=" + h.Name.toUtf8() + "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces="
                    + h.Interface.toUtf8()
                    + "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\n");
            RunOrDie(host, { "ip", "link", "set", "lo", "up" });
        }
        RunOrDie(0,
            { "ip", "link", "add", Hosts[0].Interface, "type", "veth", "peer", "name", Hosts[1].Interface, "netns",
                QString::number(Hosts[1].Holder) });
        for (int host = 0; host < Count; ++host) {
            RunOrDie(host, { "ip", "address", "add", Hosts[host].Address + "/24", "dev", Hosts[host].Interface });
            RunOrDie(host, { "ip", "link", "set", Hosts[host].Interface, "up" });
            StartDaemon(host);
        }
    }
    ~AvahiHosts()
    {
        for (int host = 0; host < Count; ++host) {
            Host& h = Hosts[host];
            StopDaemon(host);
            h.Bus.reset();
            DesktopProcess::Stop(h.Holder);
        }
    }
    AvahiHosts(const AvahiHosts&) = delete;
    AvahiHosts& operator=(const AvahiHosts&) = delete;

    QString SkipReason;

    QString Address(int host) const { return Hosts[host].Address; }
    // The host name its avahi-daemon announces, without ".local".
    QString HostName(int host) const { return Hosts[host].Name; }
    QByteArray BusAddress(int host) const { return Hosts[host].Bus->Address; }
    // The folder the fixture removes at the end, for a test's own files.
    QString Path(const QString& name) const { return Folder->filePath(name); }

    // The command that runs a program in the host; it ends when the test does.
    QStringList Command(int host, const QStringList& command) const
    {
        return QStringList { "setpriv", "--pdeathsig", "TERM" } + Enter(host) + command;
    }
    // The environment given, with the host's system bus.
    QProcessEnvironment Environment(int host, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment()) const
    {
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromLatin1(BusAddress(host)));
        return environment;
    }

    // Starts a program in the host with the environment given and the host's bus.
    [[nodiscard]] bool Start(QProcess& process, int host, const QString& program, const QStringList& arguments = {},
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) const
    {
        if (program.isEmpty()) {
            qWarning("no program to start: the variable that names it is not set");
            return false;
        }
        const QStringList command = Command(host, QStringList { program } + arguments);
        process.setProcessEnvironment(Environment(host, environment));
        process.start(command.first(), command.mid(1));
        if (process.waitForStarted())
            return true;
        qWarning("cannot start %s: %s", qPrintable(program), qPrintable(process.errorString()));
        return false;
    }

    // Runs a command in the host to its end (at most 20 s) and gives its output.
    QByteArray Run(int host, const QStringList& command, int* exitCode = nullptr) const
    {
        QProcess process;
        process.setProcessEnvironment(Environment(host));
        const QStringList full = Command(host, command);
        process.start(full.first(), full.mid(1));
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished();
        }
        if (exitCode)
            *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return process.readAllStandardOutput() + process.readAllStandardError();
    }

    // Starts the host's avahi-daemon and waits until it serves (about 1 s).
    void StartDaemon(int host)
    {
        Host& h = Hosts[host];
        QFile::remove(DaemonLog(host));
        // A tmpfs over /run of its own keeps the fixed /run/avahi-daemon apart from the machine's.
        const QString daemon = "mount -t tmpfs -o size=1m,mode=755 wwavahi /run && exec avahi-daemon -f '"
            + DaemonConfig(host) + "' --no-drop-root --no-chroot --no-proc-title >'" + DaemonLog(host) + "' 2>&1";
        QList<QByteArray> command { "env", "DBUS_SYSTEM_BUS_ADDRESS=" + h.Bus->Address };
        for (const QString& word : Enter(host) + QStringList { "unshare", "--mount", "sh", "-c", daemon })
            command << word.toLocal8Bit();
        h.Daemon = DesktopProcess::Start(command);
        QDeadlineTimer deadline(20000);
        while (!ReadFile(DaemonLog(host)).contains("Server startup complete")) {
            if (deadline.hasExpired() || waitpid(h.Daemon, nullptr, WNOHANG) == h.Daemon)
                qFatal("avahi-daemon of host %d did not start:\n%s", host, ReadFile(DaemonLog(host)).constData());
            QTest::qWait(20);
        }
    }
    // Ends the host's avahi-daemon as a system would stop it: it says goodbye for
    // what it published, and leaves the bus.
    void StopDaemon(int host)
    {
        PauseDaemon(host, false);
        DesktopProcess::Stop(std::exchange(Hosts[host].Daemon, 0));
    }
    // A paused daemon keeps its bus name and answers nothing, as a stuck one does.
    void PauseDaemon(int host, bool paused)
    {
        if (Hosts[host].Daemon > 0)
            kill(Hosts[host].Daemon, paused ? SIGSTOP : SIGCONT);
    }
    void RestartDaemon(int host)
    {
        StopDaemon(host);
        StartDaemon(host);
    }

    // Browses the type from the host until it is told to stop.
    std::unique_ptr<ServiceWatch> Watch(int host, const QString& type = QStringLiteral("_wirewatch._tcp")) const
    {
        return std::make_unique<ServiceWatch>(Command(host, { "avahi-browse", "-rp", type }), Environment(host));
    }

private:
    struct Host
    {
        QChar Letter;
        QString Name;
        QString Interface;
        QString Address;
        pid_t Holder = 0;
        std::unique_ptr<PrivateBus> Bus;
        pid_t Daemon = 0;
    };

    static constexpr const char* SystemBusConfig
        = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig>\n"
          "  <type>system</type>\n"
          "  <listen>unix:path=SOCKET</listen>\n"
          "  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow user=\"*\"/>\n"
          "    <allow own=\"*\"/>\n"
          "    <allow send_type=\"method_call\"/>\n"
          "    <allow send_destination=\"*\"/>\n"
          "    <allow receive_sender=\"*\"/>\n"
          "  </policy>\n"
          "</busconfig>\n";

    QStringList Enter(int host) const
    {
        return { "nsenter", "--net=" + NamespaceLink(Hosts[host].Holder), "--" };
    }
    static QString NamespaceLink(pid_t pid) { return QStringLiteral("/proc/%1/ns/net").arg(pid); }

    QString DaemonConfig(int host) const { return Path(QStringLiteral("avahi-%1.conf").arg(Hosts[host].Letter)); }
    QString DaemonLog(int host) const { return Path(QStringLiteral("avahi-%1.log").arg(Hosts[host].Letter)); }

    void RunOrDie(int host, const QStringList& command) const
    {
        int exitCode = 0;
        const QByteArray output = Run(host, command, &exitCode);
        if (exitCode != 0)
            qFatal("%s failed: %s", qPrintable(command.join(' ')), output.constData());
    }

    static QByteArray NamespaceOf(const QString& link)
    {
        char target[64] = {};
        const ssize_t size = readlink(QFile::encodeName(link).constData(), target, sizeof target - 1);
        return size > 0 ? QByteArray(target, size) : QByteArray();
    }

    // unshare makes the namespace after it was started: wait until it has.
    static void WaitForOwnNamespace(pid_t pid)
    {
        const QByteArray own = NamespaceOf(QStringLiteral("/proc/self/ns/net"));
        QDeadlineTimer deadline(5000);
        while (NamespaceOf(NamespaceLink(pid)) == own) {
            if (deadline.hasExpired())
                qFatal("unshare --net made no namespace");
            usleep(1000);
        }
    }

    std::unique_ptr<QTemporaryDir> Folder;
    std::array<Host, Count> Hosts;
};
