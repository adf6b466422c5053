#include "CommandLineModes.h"

#include "Application.h"
#include "Browse.h"
#include "ClientSocket.h"
#include "Clientstart.h"
#include "HostLookup.h"
#include "Registry.h"
#include "StatusTexts.h"
#include "WatchLines.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The exit codes of --status are those of a monitoring plugin: OK, WARNING and
// CRITICAL. A command line it cannot follow ends with 2 as well, before any
// attempt, as in every mode of both programs.
enum ExitCode { LineOpen = 0, LineClosed = 1, NoStatus = 2 };

const QString StatusOption = QStringLiteral("status");
const QString WatchOption = QStringLiteral("watch");
const QString JsonOption = QStringLiteral("json");
const QString I3blocksOption = QStringLiteral("i3blocks");
const QString BrowseOption = QStringLiteral("browse");

constexpr int32_t DefaultPort = 5001;
// How long --status waits for the server's first status message, connecting
// included, and --watch for the first one after a connect.
constexpr int StatusWaitMs = 5000;
// After a break the watch tries again after a second, then after pauses that
// double up to a minute, until a status message arrives again.
constexpr int FirstRetryMs = 1000;
constexpr int LongestRetryMs = 60000;

const QString NoStatusText = QStringLiteral("No status from server.");

void WriteError(const QString& text)
{
    std::fputs(qPrintable(text + QLatin1Char('\n')), stderr);
}

// Each line goes out whole and at once, for the reader on the other end of a pipe.
// False, with errno set, when it could not be written.
bool WriteLine(const QByteArray& text)
{
    const QByteArray line = text + '\n';
    for (qsizetype written = 0; written < line.size();) {
        const ssize_t count = ::write(STDOUT_FILENO, line.constData() + written, size_t(line.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0)
            errno = EIO;
        if (count <= 0)
            return false;
        written += count;
    }
    return true;
}

// What the server sent, fit for a terminal: printable ASCII as it is, any other
// byte as \xNN, and no more than the start of a long text.
QString Printable(const QByteArray& text)
{
    constexpr qsizetype Shown = 40;
    QString shown;
    for (const char byte : text.left(Shown)) {
        if (byte >= ' ' && byte <= '~' && byte != '\\')
            shown += QLatin1Char(byte);
        else
            shown += QStringLiteral("\\x%1").arg(uint8_t(byte), 2, 16, QLatin1Char('0'));
    }
    return text.size() > Shown ? shown + QStringLiteral("...") : shown;
}

// HOST[:PORT]; without a port, the server's usual one.
bool ParseServer(const QString& argument, QString& address, int32_t& port)
{
    const qsizetype colon = argument.indexOf(QLatin1Char(':'));
    address = argument.left(colon);
    if (colon < 0) {
        port = DefaultPort;
        return true;
    }
    const QString digits = argument.mid(colon + 1);
    const bool plain = !digits.isEmpty() && digits.size() <= 5
        && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const int number = plain ? digits.toInt() : 0;
    if (number < 1 || number > 65535)
        return false;
    port = number;
    return true;
}

// The server that the client's stored settings name. They are only read: a
// status query creates no key, and several may run at once.
bool StoredServer(QString& address, int32_t& port)
{
    TRegistry registry;
    return registry.OpenKey(ClientSettingsKey, false) && ReadClientSettings(registry, address, port);
}

// A dotted address goes to the socket as it is, which takes only its plain form.
bool IsHostName(const QString& host)
{
    return std::any_of(host.begin(), host.end(), [](QChar c) { return c != u'.' && (c < u'0' || c > u'9'); });
}

// The connection both modes hold, on the client's own socket, with what it
// hears told in the client's own texts.
class LineListener
{
public:
    LineListener(const QString& host, int32_t port)
        : Host(host)
    {
        Socket.Port = port;
        Socket.OnConnect = [this] { Connected(); };
        Socket.OnRead = [this] {
            if (const QByteArray text = Socket.ReceiveText(); !text.isEmpty())
                Received(text);
        };
        Socket.OnError = [this](TErrorEvent kind, int& errorCode) {
            const QString reason = kind == eeConnect ? SystemErrorText(errorCode) : QString();
            errorCode = 0;
            if (const QString text = ConnectionErrorText(kind, Socket.RemoteAddress()); !text.isEmpty())
                Broken(text, reason);
        };
        Socket.OnDisconnect = [this] {
            if (!Opening)
                Broken(DisconnectedText, {});
        };
        Lookup.OnDone = [this](const QString& address, const QString& reason) {
            if (address.isEmpty()) {
                Broken(ConnectionErrorText(eeConnect, {}), reason);
                return;
            }
            Socket.Address = address;
            Open();
        };
    }
    virtual ~LineListener() = default;
    LineListener(const LineListener&) = delete;
    LineListener& operator=(const LineListener&) = delete;

protected:
    // Starts an attempt, from the event loop: one that cannot be made at all
    // (a bad address) ends the program with the reason written.
    void Connect()
    {
        if (IsHostName(Host)) {
            Lookup.Start(Host);
        } else {
            Socket.Address = Host;
            Open();
        }
    }

    // The server as the user named it, for the messages.
    QString Where() const { return QStringLiteral("%1:%2").arg(Host).arg(Socket.Port); }

    void Complain(const QString& reason) const { WriteError(Where() + QStringLiteral(": ") + reason); }

    virtual void Connected() { }
    // One read, whole, as it came.
    virtual void Received(const QByteArray& text) = 0;
    // The attempt failed, or the connection ended or broke: the client's text
    // for it and, where there is one, the system's reason.
    virtual void Broken(const QString& text, const QString& reason) = 0;

    TClientSocket Socket;

private:
    void Open()
    {
        Opening = true;
        const auto done = qScopeGuard([this] { Opening = false; });
        try {
            Socket.Open();
        } catch (const Exception& error) {
            Complain(error.Message);
            QCoreApplication::exit(NoStatus);
        }
    }

    const QString Host;
    THostLookup Lookup;
    // An attempt that fails at once reports its end before Open raises; the
    // raised error tells it.
    bool Opening = false;
};

// --status: the server's first message, or why there was none.
class StatusCheck final : public LineListener
{
public:
    using LineListener::LineListener;

    int Run()
    {
        QTimer::singleShot(0, QCoreApplication::instance(), [this] { Connect(); });
        QTimer::singleShot(StatusWaitMs, QCoreApplication::instance(), [this] {
            const QString seconds = QString::number(StatusWaitMs / 1000);
            Finish(NoStatus,
                Socket.Active() ? QStringLiteral("No status message within %1 seconds.").arg(seconds)
                                : QStringLiteral("No connection within %1 seconds.").arg(seconds));
        });
        return QCoreApplication::exec();
    }

private:
    // The server sends its status as it accepts, so the first read is the
    // answer; like the tray, a text counts only as a whole status message.
    void Received(const QByteArray& text) override
    {
        if (Finished)
            return;
        if (text != LinesOpenText && text != LinesClosedText) {
            Finish(NoStatus, QStringLiteral("Neither status message: \"%1\"").arg(Printable(text)));
        } else if (!WriteLine(text)) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            WriteError(QStringLiteral("The status could not be written: %1").arg(reason));
            Finish(NoStatus);
        } else {
            Finish(text == LinesOpenText ? LineOpen : LineClosed);
        }
    }

    void Broken(const QString& text, const QString& reason) override
    {
        Finish(NoStatus, reason.isEmpty() ? text : reason);
    }

    // The first outcome counts; the loop may still hand over events before it ends.
    void Finish(ExitCode code, const QString& reason = {})
    {
        if (Finished)
            return;
        Finished = true;
        if (!reason.isEmpty())
            Complain(reason);
        TApplication::SetTerminationExitCode(code);
        QCoreApplication::exit(code);
    }

    bool Finished = false;
};

// --watch: a line at every change of the status and at every break, trying
// again after each break, since a status bar has nobody to press Connect.
class LineWatch final : public LineListener
{
public:
    LineWatch(const QString& host, int32_t port, LineFormat format)
        : LineListener(host, port)
        , Format(format)
    {
        Retry.setSingleShot(true);
        QObject::connect(&Retry, &QTimer::timeout, &Retry, [this] { Connect(); });
        // A server that accepts and says nothing leaves the bar without a state.
        Silence.setSingleShot(true);
        Silence.setInterval(StatusWaitMs);
        QObject::connect(&Silence, &QTimer::timeout, &Silence, [this] {
            Tell(NoStatusText, QStringLiteral("broken"),
                Where() + QStringLiteral(": the server sent no status within %1 seconds").arg(StatusWaitMs / 1000));
        });
    }

    int Run(bool outputClosed)
    {
        if (outputClosed)
            return 0;
        EndWhenOutputCloses();
        QTimer::singleShot(0, QCoreApplication::instance(), [this] { Connect(); });
        return QCoreApplication::exec();
    }

private:
    void Connected() override { Silence.start(); }

    // Anything but a whole status message is dropped, as the tray drops it.
    void Received(const QByteArray& text) override
    {
        if (text == LinesOpenText)
            Tell(QString::fromLatin1(text), QStringLiteral("open"), ConnectionOpenText);
        else if (text == LinesClosedText)
            Tell(QString::fromLatin1(text), QStringLiteral("closed"), ConnectionClosedText);
        else
            return;
        Silence.stop();
        Pause = FirstRetryMs;
    }

    // A connection that broke with an error still counts as held; the next
    // attempt gives it up.
    void Broken(const QString& text, const QString& reason) override
    {
        Silence.stop();
        Tell(text, QStringLiteral("broken"), reason.isEmpty() ? text : Where() + QStringLiteral(": ") + reason);
        Retry.start(Pause);
        Pause = std::min(Pause * 2, LongestRetryMs);
    }

    void Tell(const QString& text, const QString& kind, const QString& tooltip)
    {
        const QByteArray line = WatchLine(Format, text, kind, tooltip);
        if (line == Told)
            return;
        Told = line;
        // Whoever read the lines has gone.
        if (!WriteLine(line))
            QCoreApplication::exit(0);
    }

    // A status bar that goes away closes the pipe the lines go to: end then, not
    // at the next line, which may be hours away. The write end of a pipe polls
    // as an error once its reader is gone; other outputs are left to the next write.
    static void EndWhenOutputCloses()
    {
        struct stat output {};
        if (fstat(STDOUT_FILENO, &output) != 0 || !S_ISFIFO(output.st_mode))
            return;
        auto* notifier = new QSocketNotifier(STDOUT_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
            notifier->setEnabled(false);
            QCoreApplication::exit(0);
        });
    }

    const LineFormat Format;
    QTimer Retry;
    QTimer Silence;
    int Pause = FirstRetryMs;
    QByteArray Told;
};


} // namespace

void AddCommandLineModes(QCommandLineParser& parser)
{
    parser.addOption({ StatusOption,
        QStringLiteral("Print the line's status once and exit: 0 open, 1 closed, 2 no status or a bad command line.") });
    parser.addOption({ WatchOption, QStringLiteral("Print a line at every change of the status or the connection.") });
    parser.addOption({ JsonOption,
        QStringLiteral("With --watch, print each line as a JSON object for status bars such as waybar; with --browse, "
                       "one JSON array.") });
    parser.addOption({ I3blocksOption, QStringLiteral("With --watch, print each line as a JSON object for i3blocks.") });
    parser.addOption({ BrowseOption,
        QStringLiteral("List the servers found on the LAN and exit: 0 some found, 1 none, 2 no search possible.") });
    parser.addPositionalArgument(QStringLiteral("HOST[:PORT]"),
        QStringLiteral("The server for --status and --watch (port 5001 when not given); without it, the stored settings, "
                       "else the one server found on the LAN."),
        QStringLiteral("[HOST[:PORT]]"));
}

bool CommandLineModeChosen(const QCommandLineParser& parser)
{
    return parser.isSet(StatusOption) || parser.isSet(WatchOption) || parser.isSet(JsonOption)
        || parser.isSet(I3blocksOption) || parser.isSet(BrowseOption);
}

QString CommandLineModeError(const QCommandLineParser& parser)
{
    const bool watch = parser.isSet(WatchOption);
    const QStringList servers = parser.positionalArguments();
    QString address;
    int32_t port = DefaultPort;
    if (!CommandLineModeChosen(parser))
        return servers.isEmpty() ? QString() : QStringLiteral("A server is given only with --status or --watch.");
    const bool browse = parser.isSet(BrowseOption);
    if (int(parser.isSet(StatusOption)) + int(watch) + int(browse) != 1)
        return QStringLiteral("Give one of --status, --watch and --browse.");
    if (parser.isSet(JsonOption) && !watch && !browse)
        return QStringLiteral("--json goes with --watch or --browse.");
    if (parser.isSet(I3blocksOption) && !watch)
        return QStringLiteral("--i3blocks goes with --watch.");
    if (parser.isSet(JsonOption) && parser.isSet(I3blocksOption))
        return QStringLiteral("Give one of --json and --i3blocks.");
    if (browse && !servers.isEmpty())
        return QStringLiteral("--browse takes no server.");
    if (servers.size() > 1)
        return QStringLiteral("Give one server at most, as HOST[:PORT].");
    if (!servers.isEmpty() && !ParseServer(servers.first(), address, port))
        return QStringLiteral("'%1' is not HOST[:PORT] with a port from 1 to 65535.").arg(servers.first());
    return {};
}

int RunCommandLineMode(int& argc, char** argv, const QCommandLineParser& parser, bool outputClosed)
{
    QCoreApplication application(argc, argv);
    // A closed output or a gone server is an error of the write, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);

    if (parser.isSet(BrowseOption))
        return RunBrowse(parser.isSet(JsonOption));
    const bool watch = parser.isSet(WatchOption);
    // A signal before the answer leaves the status unknown.
    if (!watch)
        TApplication::SetTerminationExitCode(NoStatus);
    const QStringList servers = parser.positionalArguments();
    QString address;
    int32_t port = DefaultPort;
    if (!servers.isEmpty())
        ParseServer(servers.first(), address, port);
    else if (!StoredServer(address, port) && !TheServerFound(address, port))
        return NoStatus;

    if (watch) {
        const LineFormat format = parser.isSet(JsonOption) ? LineFormat::Json
            : parser.isSet(I3blocksOption)                 ? LineFormat::I3blocks
                                                           : LineFormat::Text;
        LineWatch lineWatch(address, port, format);
        return lineWatch.Run(outputClosed);
    }
    StatusCheck check(address, port);
    return check.Run();
}
