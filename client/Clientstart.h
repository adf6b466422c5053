#pragma once

#include "Form.h"
#include "Timer.h"
#include "TrayNotifications.h"
#include "WinSocket.h"

#include <QIcon>
#include <QString>
#include <cstdint>
#include <memory>

class QAction;
class QMenu;
class TClientSocket;
class TConfigForm;
class TInfoForm;
class TRegistry;

// Where the client keeps its settings, below HKEY_LOCAL_MACHINE.
inline const QString ClientSettingsKey = QStringLiteral("SOFTWARE\\BRAMBLE\\Wirewatch\\Client");

// The server's address and port from the opened client key. False when a value
// cannot be read: "Port" missing, or either value of the wrong type. A missing
// "Host" is an empty address.
bool ReadClientSettings(const TRegistry& registry, QString& address, int32_t& port);

// What the tray icon shows.
enum : int32_t { TrayNone = 0, TrayOpen = 1, TrayClosed = 2, TrayBroken = 3 };

// The client's hidden main form: the tray icon with its menu, and the connection
// to the server whose line status the icon shows.
class TWirewatchClient : public TForm
{
    Q_OBJECT
public:
    TWirewatchClient();
    ~TWirewatchClient() override;

    TTimer* Timer1;
    QMenu* PopupMenu1;
    QAction* Whatisthis1;
    QAction* N1;
    QAction* Disconnect1;
    QAction* Configure1;
    QAction* N2;
    QAction* Exit1;
    std::unique_ptr<TClientSocket> ClientSocket;

    uint32_t IconMessage = 0;
    int32_t TrayState = TrayNone;
    QString ClientAddress;
    bool SettingsLoaded = false;
    int32_t ServerPort = 0;
    QString ServerAddress;
    QIcon DefaultIcon;
    QIcon OpenIcon;
    QIcon ClosedIcon;
    QIcon BrokenIcon;

    // The other windows, which register themselves here when they are created.
    TConfigForm* ConfigForm = nullptr;
    TInfoForm* InfoForm = nullptr;

    void FormCreate() override;
    void WndProc(TMessage& message) override;

    void AddTrayIcon();
    void SetTrayOpen();
    void SetTrayClosed();
    void SetTrayBroken(const QString& text);
    void RemoveTrayIcon();

    void Whatisthis1Click();
    void Configure1Click();
    void Exit1Click();
    void Disconnect1Click();
    void Timer1Timer();

    void ConnectToServer();
    void ClientSocketRead();
    void ClientSocketError(TErrorEvent errorEvent, int& errorCode);
    void ClientSocketDisconnect();

private:
    struct NOTIFYICONDATA TrayRecord(uint32_t flags) const;
    void ModifyTrayIcon(const QIcon& icon, const QString& tip);
    void LoadSettings();
    // Closes the connection held as the client's own doing: the disconnect
    // handling runs without its message box.
    void DropConnection();

    bool DroppingConnection = false;
    TTrayNotifications Notifications;
};
