/*
 * Feeds the servers a LAN search finds into a drop-down menu on the address box, and on request
 * fills both boxes by itself. The browser's signals drive everything: each one rebuilds the menu,
 * and those that can bring servers also retry the automatic fill. That fill is a one-time offer,
 * held open by Filling until a server is chosen, the address box has text, several servers are
 * found or the time runs out.
 */
#include "ServerChoice.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QStyle>
#include <QTimer>

namespace {

// How long a first start waits for the one server to fill in.
constexpr int FillWaitMs = 2000;

} // namespace

TServerChoice::TServerChoice(QLineEdit* ipEdit, QLineEdit* portEdit, std::unique_ptr<ServiceBrowser> browser)
    : QObject(ipEdit)
    , IPEdit(ipEdit)
    , PortEdit(portEdit)
    , Browser(std::move(browser))
{
    List = new QMenu(IPEdit);
    ListButton = IPEdit->addAction(QApplication::style()->standardIcon(QStyle::SP_ArrowDown), QLineEdit::TrailingPosition);
    ListButton->setToolTip(QStringLiteral("Servers found on the LAN"));
    connect(ListButton, &QAction::triggered, this,
        [this] { List->popup(IPEdit->mapToGlobal(IPEdit->rect().bottomLeft())); });
    connect(Browser.get(), &ServiceBrowser::Changed, this, [this] {
        Refill();
        FillIfAlone(false);
    });
    connect(Browser.get(), &ServiceBrowser::AllForNow, this, [this] {
        // Also when the discovery service has come back.
        Missing.clear();
        FirstAnswers = true;
        Refill();
        FillIfAlone(false);
    });
    connect(Browser.get(), &ServiceBrowser::Unavailable, this, [this](const QString& reason) {
        Missing = reason;
        Refill();
    });
    // Shows the searching note from the start. The signals are connected before the search starts,
    // so nothing it reports early is lost.
    Refill();
    Browser->Start();
}

QString TServerChoice::Caption(const FoundServer& server)
{
    return QStringLiteral("%1 (%2:%3)").arg(server.Name, server.Address).arg(server.Port);
}

void TServerChoice::FillInTheOnlyOne()
{
    Filling = true;
    FillIfAlone(false);
    QTimer::singleShot(FillWaitMs, this, [this] { FillIfAlone(true); });
}

// Decided once the first answers are in, or when a first search found nothing
// yet, by the first server found before the time is up.
void TServerChoice::FillIfAlone(bool timeUp)
{
    // Text in the box ends the offer for good: emptying the box later does not revive it.
    if (!Filling || !IPEdit->text().isEmpty()) {
        Filling = false;
        return;
    }
    // One server before the first answers are complete may not be the only one, so the decision
    // waits.
    if (!FirstAnswers && !timeUp)
        return;
    const QList<FoundServer> servers = Browser->Servers();
    if (servers.size() == 1)
        Choose(servers.first());
    // An empty list keeps the offer open until the timer fires; two servers end it with nothing
    // filled in.
    if (!servers.isEmpty() || timeUp)
        Filling = false;
}

void TServerChoice::Refill()
{
    List->clear();
    const QList<FoundServer> servers = Browser->Servers();
    // The server is captured by value because the list ends with this call, while the menu entry
    // lives on.
    for (const FoundServer& server : servers)
        connect(List->addAction(Caption(server)), &QAction::triggered, this, [this, server] { Choose(server); });
    if (!servers.isEmpty())
        return;
    const QString note = !Missing.isEmpty() ? QStringLiteral("No search of the LAN: %1").arg(Missing)
        : FirstAnswers                      ? QStringLiteral("No server found on the LAN")
                                            : QStringLiteral("Searching the LAN...");
    List->addAction(note)->setEnabled(false);
}

void TServerChoice::Choose(const FoundServer& server)
{
    IPEdit->setText(server.Address);
    PortEdit->setText(QString::number(server.Port));
}
