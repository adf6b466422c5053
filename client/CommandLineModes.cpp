#include "CommandLineModes.h"

#include "Application.h"
#include "Browse.h"
#include "ClientSocket.h"
#include "Clientstart.h"
#include "Registry.h"
#include "StatusTexts.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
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
const QString BrowseOption = QStringLiteral("browse");

constexpr int32_t DefaultPort = 5001;
// How long --status waits for the server's first status message, connecting included.
constexpr int StatusWaitMs = 5000;
// After a break the watch tries again after a second, then after pauses that
// double up to a minute, until a status message arrives again.
constexpr int FirstRetryMs = 1000;
constexpr int LongestRetryMs = 60000;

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

// The connection both modes hold, on the client's own socket, with what it
// hears told in the client's own texts.
class LineListener
{
public:
    LineListener(const QString& address, int32_t port)
    {
        Socket.Address = address;
        Socket.Port = port;
        Socket.OnRead = [this] {
            if (const QByteArray text = Socket.ReceiveText(); !text.isEmpty())
                Received(text);
        };
        Socket.OnError = [this](TErrorEvent kind, int& errorCode) {
            errorCode = 0;
            if (const QString text = ConnectionErrorText(kind, Socket.RemoteAddress()); !text.isEmpty())
                Broken(text);
        };
        Socket.OnDisconnect = [this] {
            if (!Opening)
                Broken(DisconnectedText);
        };
    }
    virtual ~LineListener() = default;
    LineListener(const LineListener&) = delete;
    LineListener& operator=(const LineListener&) = delete;

protected:
    // Starts an attempt; false when it fails at once, with the reason written.
    bool Connect()
    {
        Opening = true;
        const auto done = qScopeGuard([this] { Opening = false; });
        try {
            Socket.Open();
            return true;
        } catch (const Exception& error) {
            Complain(error.Message);
            return false;
        }
    }

    void Complain(const QString& reason) const
    {
        WriteError(QStringLiteral("%1:%2: %3").arg(Socket.Address).arg(Socket.Port).arg(reason));
    }

    // One read, whole, as it came.
    virtual void Received(const QByteArray& text) = 0;
    // The attempt failed, or the connection ended or broke: the client's text for it.
    virtual void Broken(const QString& text) = 0;

    TClientSocket Socket;

private:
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
        if (!Connect())
            return NoStatus;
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

    void Broken(const QString& text) override { Finish(NoStatus, text); }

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
    LineWatch(const QString& address, int32_t port, bool json)
        : LineListener(address, port)
        , Json(json)
    {
        Retry.setSingleShot(true);
        QObject::connect(&Retry, &QTimer::timeout, &Retry, [this] {
            if (!Connect())
                QCoreApplication::exit(NoStatus);
        });
    }

    int Run(bool outputClosed)
    {
        if (outputClosed)
            return 0;
        EndWhenOutputCloses();
        if (!Connect())
            return NoStatus;
        return QCoreApplication::exec();
    }

private:
    // Anything but a whole status message is dropped, as the tray drops it.
    void Received(const QByteArray& text) override
    {
        if (text == LinesOpenText)
            Tell(QString::fromLatin1(text), QStringLiteral("open"), ConnectionOpenText);
        else if (text == LinesClosedText)
            Tell(QString::fromLatin1(text), QStringLiteral("closed"), ConnectionClosedText);
        else
            return;
        Pause = FirstRetryMs;
    }

    // A connection that broke with an error still counts as held; the next
    // attempt gives it up.
    void Broken(const QString& text) override
    {
        Tell(text, QStringLiteral("broken"), text);
        Retry.start(Pause);
        Pause = std::min(Pause * 2, LongestRetryMs);
    }

    void Tell(const QString& text, const QString& kind, const QString& tooltip)
    {
        if (text == Told)
            return;
        Told = text;
        const QByteArray line = Json
            ? QJsonDocument(QJsonObject { { QStringLiteral("text"), text }, { QStringLiteral("class"), kind },
                                { QStringLiteral("tooltip"), tooltip } })
                  .toJson(QJsonDocument::Compact)
            : text.toUtf8();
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

    const bool Json;
    QTimer Retry;
    int Pause = FirstRetryMs;
    QString Told;
};


} // namespace

void AddCommandLineModes(QCommandLineParser& parser)
{
    parser.addOption({ StatusOption,
        QStringLiteral("Print the line's status once and exit: 0 open, 1 closed, 2 no status or a bad command line.") });
    parser.addOption({ WatchOption, QStringLiteral("Print a line at every change of the status or the connection.") });
    parser.addOption({ JsonOption,
        QStringLiteral("With --watch, print each line as a JSON object for status bars; with --browse, one JSON array.") });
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
        || parser.isSet(BrowseOption);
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
        LineWatch lineWatch(address, port, parser.isSet(JsonOption));
        return lineWatch.Run(outputClosed);
    }
    StatusCheck check(address, port);
    return check.Run();
}
