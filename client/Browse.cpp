/*
 * Searches the LAN for servers by running a ServiceBrowser inside a local event loop, so callers
 * get a plain blocking call. One caller prints the result as text or JSON and turns it into an
 * exit status; the other accepts it only when exactly one server was found. Messages go to stderr,
 * which leaves stdout to the results.
 */
#include "Browse.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {

// The first answers are in about a second after the start, each resolved; a
// daemon that never says so does not hold the command line longer than this.
constexpr int LongestSearchMs = 7000;

enum BrowseExit { SomeFound = 0, NoneFound = 1, NoSearch = 2 };

void Print(std::FILE* stream, const QString& text)
{
    // The temporary behind qPrintable lives until the end of this statement, so the pointer must
    // not be kept.
    std::fputs(qPrintable(text + QLatin1Char('\n')), stream);
}

QString Line(const FoundServer& server)
{
    return QStringLiteral("%1\t%2\t%3\t%4").arg(server.Name, server.Address).arg(server.Port).arg(server.HostName);
}

} // namespace

LanSearch SearchLan()
{
    const std::unique_ptr<ServiceBrowser> browser = ServiceBrowser::Create();
    LanSearch search;
    QEventLoop loop;
    // Connected before Start() so that no answer is missed. The loop is declared after the browser
    // and so is destroyed first, which cuts these connections.
    QObject::connect(browser.get(), &ServiceBrowser::AllForNow, &loop, &QEventLoop::quit);
    QObject::connect(browser.get(), &ServiceBrowser::Unavailable, &loop, [&](const QString& reason) {
        search.Unavailable = reason;
        loop.quit();
    });
    // Running out of time is no error: Unavailable stays empty and the servers found so far are
    // returned.
    QTimer::singleShot(LongestSearchMs, &loop, &QEventLoop::quit);
    browser->Start();
    loop.exec();
    search.Servers = browser->Servers();
    return search;
}

int RunBrowse(bool json)
{
    const LanSearch search = SearchLan();
    if (!search.Unavailable.isEmpty()) {
        Print(stderr, QStringLiteral("Cannot search the LAN: %1").arg(search.Unavailable));
        return NoSearch;
    }
    if (json) {
        QJsonArray servers;
        for (const FoundServer& server : search.Servers) {
            servers.append(QJsonObject { { QStringLiteral("name"), server.Name },
                { QStringLiteral("address"), server.Address }, { QStringLiteral("port"), server.Port },
                { QStringLiteral("host"), server.HostName } });
        }
        // Compact JSON has no line end of its own. An empty search still prints [] here, then
        // exits with 1.
        std::fputs(QJsonDocument(servers).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    } else {
        for (const FoundServer& server : search.Servers)
            Print(stdout, Line(server));
    }
    if (search.Servers.isEmpty())
        Print(stderr, QStringLiteral("No Wirewatch server found on the LAN."));
    return search.Servers.isEmpty() ? NoneFound : SomeFound;
}

// Writes address and port only when it returns true; with none or several servers they keep the
// caller's values.
bool TheServerFound(QString& address, int32_t& port)
{
    const LanSearch search = SearchLan();
    const QString noServer = QStringLiteral("No server to ask: give HOST[:PORT], or set the server in the client's settings");
    if (!search.Unavailable.isEmpty()) {
        Print(stderr, QStringLiteral("%1 (cannot search the LAN: %2).").arg(noServer, search.Unavailable));
        return false;
    }
    if (search.Servers.isEmpty()) {
        Print(stderr, QStringLiteral("%1 (none found on the LAN).").arg(noServer));
        return false;
    }
    if (search.Servers.size() > 1) {
        Print(stderr, QStringLiteral("Several servers found on the LAN; give one as HOST[:PORT]:"));
        for (const FoundServer& server : search.Servers)
            Print(stderr, Line(server));
        return false;
    }
    address = search.Servers.first().Address;
    port = search.Servers.first().Port;
    return true;
}
