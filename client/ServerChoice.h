#pragma once

#include "ServiceDiscovery.h"

#include <QObject>
#include <memory>

class QAction;
class QLineEdit;
class QMenu;

// The servers found on the LAN, offered by the configuration dialog's IP box: an
// arrow in the box opens the list, and choosing a server puts its address and
// port into the two boxes. Typing works as without it.
class TServerChoice : public QObject
{
    Q_OBJECT
public:
    TServerChoice(QLineEdit* ipEdit, QLineEdit* portEdit, std::unique_ptr<ServiceBrowser> browser);

    // For a first start: the only server found within two seconds goes into the
    // boxes, unless an address was typed meanwhile; of several, none does.
    void FillInTheOnlyOne();

    // "Wirewatch on gateway (192.168.0.1:5001)".
    static QString Caption(const FoundServer& server);

    QAction* ListButton;
    QMenu* List;

private:
    void Refill();
    void Choose(const FoundServer& server);
    void FillIfAlone(bool timeUp);

    QLineEdit* IPEdit;
    QLineEdit* PortEdit;
    std::unique_ptr<ServiceBrowser> Browser;
    QString Missing;
    bool FirstAnswers = false;
    bool Filling = false;
};
