#pragma once

#include "Form.h"
#include "RemoteAccess.h"
#include "ServiceDiscovery.h"
#include "Timer.h"
#include "WinSocket.h"

#include <QIcon>
#include <QSet>
#include <QString>
#include <cstdint>
#include <memory>

class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class TConfigForm;
class TDebugWindow;
class TInfoForm;
class TRefusalLog;
class TMqttBridge;
class TServerSocket;

// Where the server keeps its settings, below HKEY_LOCAL_MACHINE.
inline const QString ServerSettingsKey = QStringLiteral("SOFTWARE\\BRAMBLE\\Wirewatch\\Server");

inline const QString LinesOpenText = QStringLiteral("Lines open");
inline const QString LinesClosedText = QStringLiteral("Lines closed");

// The line status as the server has seen it.
enum : int32_t { LineUnknown = 0, LineOpen = 1, LineClosed = 2 };
constexpr int32_t LinesUnknown = -1;

// The server's main window: line status, connected clients, and the way to the
// other windows. It owns the polling timer and holds the settings for the run.
class TMainForm : public TForm
{
    Q_OBJECT
public:
    explicit TMainForm(RemoteAccess& remoteAccess = SystemRemoteAccess());
    ~TMainForm() override;

    QPushButton* ExitButton;
    QPushButton* ConfigureButton;
    QPushButton* ShowHistoryButton;
    QGroupBox* GroupBox1;
    QListWidget* ConnectListBox;
    QGroupBox* GroupBox2;
    QLabel* ConnectionLabel;
    QPushButton* AboutButton;
    TServerSocket* ServerSocket;
    TTimer* RasTimer;
    // A service whose port cannot be listened at tries again on this timer.
    TTimer* ListenRetry;
    TMqttBridge* MqttBridge;

    int32_t LineStatus = LineUnknown;
    QIcon OpenIcon;
    QIcon ClosedIcon;
    bool SettingsLoaded = false;
    // Where and why the settings file could not be read; empty when it could.
    QString SettingsFileError;
    int32_t PollSeconds = 0;
    int32_t ServerPort = 0;
    QString ClientList;
    bool RestrictClients = false;
    // Whether the server announces itself on the LAN while it listens.
    bool Announce = true;
    std::unique_ptr<ServiceAnnouncer> Announcer;

    // The other windows, which register themselves here when they are created.
    TConfigForm* ConfigForm = nullptr;
    TInfoForm* InfoForm = nullptr;
    TDebugWindow* DebugWindow = nullptr;

    void FormCreate() override;
    bool FormCloseQuery() override;
    void FormClose() override;

    void ConfigureButtonClick();
    void ShowHistoryButtonClick();
    void AboutButtonClick();
    void ExitButtonClick();

    void LoadServerSettings();

    // Listens at ServerPort. A port that cannot be listened at is shown in the
    // standard error box; a service, which no one restarts, says so once and
    // tries again every ListenRetry interval.
    void OpenServerSocket();
    void ListenRetryTimer();
    // A service's SIGHUP: reads the settings file again and applies what
    // changed, as the configuration dialog would; one line names the changes.
    void ReloadSettings();
    // A service whose poll timer never ticks says so, once.
    void WarnIfNotPolled();

    // The connected dial-up lines, 0 when the remote access service cannot be
    // asked, or LinesUnknown when the server itself is out of descriptors or
    // memory: that says nothing about the line.
    int32_t CountConnectedLines();
    void ShowLinesOpen();
    void ShowLinesClosed();
    void RasTimerTimer();

    void ServerSocketClientConnect(TCustomWinSocket* Socket);
    void ServerSocketClientDisconnect(TCustomWinSocket* Socket);
    void ServerSocketClientError(TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);
    void ServerSocketListenError(int ErrorCode);
    void BroadcastStatus(const QString& Text);
    void AnnouncerNote(const QString& Text);

private:
    bool UserConfirmsQuit();
    void SetConnectionCaption(const QString& caption);
    // The line for the history window and, unless it is a refusal, which the
    // journal hears of in summary, for the journal.
    void AddHistoryLine(const QString& fixedText, const QString& address, const QString& tail, bool refusal = false);
    void ApplyPollSeconds(int32_t seconds);
    // Says that the server listens, and announces the port on the LAN.
    void Listening();
    // Announces the port listened at, or withdraws it where there is none or
    // the settings say not to.
    void AnnouncePort();
    // ConnectListBox shows one line per open connection, sorted as text without
    // regard to case; an accept or a close changes one line at its sorted place
    // instead of rebuilding all of them.
    void ListConnection(TCustomWinSocket* socket);
    void UnlistConnection(TCustomWinSocket* socket);

    RemoteAccess& Ras;
    TRefusalLog* Refusals;
    // The connections that have a line in ConnectListBox.
    QSet<TCustomWinSocket*> ListedConnections;
};
