/*
 * Runs the server's main window: it polls the dial-up lines, tells connected clients whether one
 * is open, and keeps the client list, the history and the MQTT bridge in step. The constructor
 * only builds the controls and binds the events; FormCreate loads the settings and then starts the
 * timer, the port and the bridge. After that events drive it: a poll that finds a change updates
 * LineStatus and broadcasts it, and a new client is refused or is told LineStatus and listed. The
 * configuration, info and history windows are separate objects and must exist before the handlers
 * that use them run.
 */
#include "WW_Mainform.h"

#include "Application.h"
#include "DebugForm.h"
#include "Exception.h"
#include "Icons.h"
#include "LocalTime.h"
#include "MqttSettings.h"
#include "RefusalLog.h"
#include "Registry.h"
#include "ServerSocket.h"
#include "ServerInfoForm.h"
#include "server.h"

#include <QBasicTimer>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimerEvent>
#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// Clients that come and go by the thousand would have the whole list laid out
// again and repainted for each of them. Its lines are always those of the moment;
// its picture catches up a moment later, once for all.
class TCatchingUpListBox final : public QListWidget
{
public:
    using QListWidget::QListWidget;

    // While the catch-up timer runs, a request for a layout is only noted; timerEvent then does
    // one layout for all of them.
    void doItemsLayout() override
    {
        if (CatchUp.isActive())
            LayoutPending = true;
        else
            QListWidget::doItemsLayout();
    }

protected:
    void rowsInserted(const QModelIndex& parent, int start, int end) override
    {
        QListWidget::rowsInserted(parent, start, end);
        Defer();
    }
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override
    {
        QListWidget::rowsAboutToBeRemoved(parent, start, end);
        Defer();
    }
    void timerEvent(QTimerEvent* event) override
    {
        // The base class has timers of its own, and their events must reach it.
        if (event->timerId() != CatchUp.timerId()) {
            QListWidget::timerEvent(event);
            return;
        }
        // A QBasicTimer repeats until it is stopped. Stopping it first also lets the next change
        // start a new period through Defer.
        CatchUp.stop();
        if (std::exchange(LayoutPending, false))
            QListWidget::doItemsLayout();
        // Painting is allowed again only after the layout, so the repaint shows the rows in their
        // final places.
        setUpdatesEnabled(true);
    }

private:
    void Defer()
    {
        // Later changes do not extend the running period, so under a steady stream of clients the
        // picture still catches up about every 100 ms.
        if (CatchUp.isActive())
            return;
        setUpdatesEnabled(false);
        CatchUp.start(100, this);
    }

    QBasicTimer CatchUp;
    bool LayoutPending = false;
};

} // namespace

TMainForm::TMainForm(RemoteAccess& remoteAccess)
    : TForm(QStringLiteral("Wirewatch server"), 155, 268, FormBorder::Fixed)
    , Ras(remoteAccess)
{
    GroupBox2 = MakeGroupBox(this, QStringLiteral("Dial-up connection status"), 0, 0, 153, 33);
    ConnectionLabel = MakeLabel(GroupBox2, LinesClosedText, 8, 16);

    GroupBox1 = MakeGroupBox(this, QStringLiteral("Wirewatch connections"), 0, 32, 153, 169);
    ConnectListBox = new TCatchingUpListBox(GroupBox1);
    ConnectListBox->setGeometry(2, 15, 149, 152);
    ConnectListBox->setFrameShape(QFrame::NoFrame);
    ConnectListBox->setBackgroundRole(QPalette::Button);
    ConnectListBox->viewport()->setBackgroundRole(QPalette::Button);
    // Lets the view take one item's size for all of them instead of measuring each, which counts
    // when the list is long.
    ConnectListBox->setUniformItemSizes(true);
    ConnectListBox->setStyleSheet(QStringLiteral("QListWidget::item { height: 13px; }"));

    ConfigureButton = MakeButton(this, QStringLiteral("&Configure"), 0, 208, 75, 25);
    ShowHistoryButton = MakeButton(this, QStringLiteral("&Show history"), 80, 208, 75, 25);
    AboutButton = MakeButton(this, QStringLiteral("&About"), 0, 240, 75, 25);
    ExitButton = MakeButton(this, QStringLiteral("E&xit"), 80, 240, 75, 25);
    SetTabOrder({ ConnectListBox, ConfigureButton, ShowHistoryButton, AboutButton, ExitButton });

    Bind(ConfigureButton, &QPushButton::clicked, this, [this] { ConfigureButtonClick(); });
    Bind(ShowHistoryButton, &QPushButton::clicked, this, [this] { ShowHistoryButtonClick(); });
    Bind(AboutButton, &QPushButton::clicked, this, [this] { AboutButtonClick(); });
    Bind(ExitButton, &QPushButton::clicked, this, [this] { ExitButtonClick(); });

    ServerSocket = new TServerSocket(this);
    // Only a starting value: OpenServerSocket replaces it with ServerPort before it opens the
    // socket.
    ServerSocket->Port = 5001;
    ServerSocket->OnClientConnect = [this](TCustomWinSocket* socket) { ServerSocketClientConnect(socket); };
    ServerSocket->OnClientDisconnect = [this](TCustomWinSocket* socket) { ServerSocketClientDisconnect(socket); };
    ServerSocket->OnClientError = [this](TCustomWinSocket* socket, TErrorEvent kind, int& errorCode) {
        ServerSocketClientError(socket, kind, errorCode);
    };
    ServerSocket->OnListenError = [this](int errorCode) { ServerSocketListenError(errorCode); };

    RasTimer = new TTimer(this, 5000);
    RasTimer->OnTimer = [this] { RasTimerTimer(); };

    ListenRetry = new TTimer(this, 5000);
    ListenRetry->OnTimer = [this] { ListenRetryTimer(); };
    Refusals = new TRefusalLog(this, [](const QString& line) { Application->Log(LogPriority::Warning, line); });
    MqttBridge = new TMqttBridge(this);
    MqttBridge->OnStateChange = [this](MqttEvent event, const QString& broker, const QString& reason) {
        AddHistoryLine(MqttHistoryText(event), broker, reason.isEmpty() ? QString() : " (" + reason + ")");
    };
}

TMainForm::~TMainForm() = default;

void TMainForm::FormCreate()
{
    // Timer, port and bridge all depend on the settings; when these fail to load, none of the
    // three is started here.
    LoadServerSettings();
    // Equal to neither LineOpen nor LineClosed, so the first poll with a usable answer counts as a
    // change and sets caption, icon and bridge.
    LineStatus = LineUnknown;
    if (SettingsLoaded) {
        // Widened before the multiplication: 3000000 seconds are 3000000000 milliseconds, more
        // than 32 bits with a sign can hold.
        RasTimer->SetInterval(int64_t(PollSeconds) * 1000);
        RasTimer->SetEnabled(true);
        // A port that cannot be listened at is reported, and start-up goes on.
        Application->Guard([this] { OpenServerSocket(); });
        MqttBridge->Start(LoadMqttSettings());
    }
    OpenIcon = LoadIconResource(QStringLiteral("CONNECTIONOPEN"));
    ClosedIcon = LoadIconResource(QStringLiteral("CONNECTIONCLOSED"));
}

// Reports its result through SettingsLoaded and does not throw for a missing value. ReloadSettings
// calls it as well, so it must work on members that already hold the values in force.
void TMainForm::LoadServerSettings()
{
    SettingsLoaded = true;
    TRegistry registry;
    if (!registry.OpenKey(ServerSettingsKey, true)) {
        SettingsLoaded = false;
        // A line of the key that cannot be read is named, so that it can be mended.
        SettingsFileError = registry.OpenFailure();
        if (!SettingsFileError.isEmpty())
            Application->ShowException(ERegistryException(SettingsFileError));
        return;
    }
    RestrictClients = false;
    PollSeconds = 5;
    ServerPort = 5001;

    // Reads in order and stops at the first value that is missing or of another type.
    const bool complete = [&] {
        const auto restricted = registry.ReadInteger(QStringLiteral("Restricted"));
        if (!restricted)
            return false;
        RestrictClients = *restricted != 0;

        // The one value of the four that may be missing; if it is there, it must have a text form
        // or the load fails.
        if (const auto clients = registry.ReadValue(QStringLiteral("Clients"))) {
            const auto text = RegValueText(*clients);
            if (!text)
                return false;
            ClientList = *text;
        }

        const auto timer = registry.ReadInteger(QStringLiteral("Timer"));
        if (!timer)
            return false;
        PollSeconds = *timer;

        const auto port = registry.ReadInteger(QStringLiteral("Port"));
        if (!port)
            return false;
        ServerPort = *port;
        return true;
    }();

    // Undoes what was read before the stop: with "Timer" missing, for instance, RestrictClients
    // may be true and ClientList filled already.
    if (!complete) {
        RestrictClients = false;
        ClientList.clear();
        SettingsLoaded = false;
    }
    // Not one of the values the settings need: a file without it announces.
    Announce = registry.ReadInteger(QStringLiteral("Announce")).value_or(1) != 0;
}

// Must follow each successful Open, at start, after a reload or on a retry: it logs the port and
// brings the announcement up to date.
void TMainForm::Listening()
{
    Application->Log(LogPriority::Information, QStringLiteral("Listening on port %1").arg(ServerSocket->LocalPort()));
    AnnouncePort();
}

// Works from any state: it announces when that is wanted and the socket listens, and otherwise
// withdraws. The announcer is created the first time it is needed and then kept.
void TMainForm::AnnouncePort()
{
    if (!Announce || !ServerSocket->Active()) {
        if (Announcer)
            Announcer->Withdraw();
        return;
    }
    if (!Announcer) {
        Announcer = ServiceAnnouncer::Create();
        // Queued: the history window does not exist yet during start-up.
        connect(Announcer.get(), &ServiceAnnouncer::Note, this,
            [this](const QString& text) { Application->Guard([&] { AnnouncerNote(text); }); }, Qt::QueuedConnection);
    }
    Announcer->Announce(ServerSocket->LocalPort());
}

// On the desktop a failure to open leaves as an exception for the caller to report. A service has
// nobody to answer a message, so it logs the failure and leaves further attempts to ListenRetry.
void TMainForm::OpenServerSocket()
{
    // A reload can come while retries are still running; a leftover retry would open the socket a
    // second time after this call succeeded.
    ListenRetry->SetEnabled(false);
    ServerSocket->Port = ServerPort;
    if (Application->Mode != RunMode::Service) {
        ServerSocket->Open();
        Listening();
        return;
    }
    try {
        ServerSocket->Open();
    } catch (const ESocketError& error) {
        QString text = Application->Title + QStringLiteral(": ") + WithFullStop(error.Message);
        if (error.ErrorCode == EADDRINUSE)
            text += QStringLiteral(" Another Wirewatch server, or the service, may hold port %1.")
                        .arg(uint16_t(ServerPort));
        Application->Log(LogPriority::Error,
            text + QStringLiteral(" Trying again every %1 seconds.").arg(ListenRetry->Interval() / 1000));
        ListenRetry->SetEnabled(true);
        return;
    }
    Listening();
}

void TMainForm::ListenRetryTimer()
{
    // Port still holds what OpenServerSocket set. A failed attempt stays silent, because the first
    // failure has been logged and a line for each retry would fill the journal.
    try {
        ServerSocket->Open();
    } catch (const ESocketError&) {
        return;
    }
    ListenRetry->SetEnabled(false);
    Listening();
}

bool TMainForm::UserConfirmsQuit()
{
    return Application->MessageBox(QStringLiteral("Do you really want to quit the server?"), QStringLiteral("Sure?"),
               BoxIcon::Question, BoxButtons::YesNo)
        == mrYes;
}

void TMainForm::ExitButtonClick()
{
    if (UserConfirmsQuit())
        Application->Terminate();
}

bool TMainForm::FormCloseQuery()
{
    return UserConfirmsQuit();
}

void TMainForm::FormClose()
{
    // The poll stops first so that no status goes out during the shutdown, and the announcement is
    // withdrawn while the port is still open.
    RasTimer->SetEnabled(false);
    if (Announcer)
        Announcer->Withdraw();
    ServerSocket->Close();
    OpenIcon = QIcon();
    ClosedIcon = QIcon();
}

void TMainForm::ConfigureButtonClick()
{
    ConfigForm->ShowModal();
}

void TMainForm::AboutButtonClick()
{
    InfoForm->ShowModal();
}

void TMainForm::ShowHistoryButtonClick()
{
    // A window the window manager minimised is not in view: the button brings it back.
    if (DebugWindow->Visible() && !DebugWindow->isMinimized()) {
        DebugWindow->Hide();
        ShowHistoryButton->setText(QStringLiteral("&Show history"));
    } else {
        DebugWindow->Show();
        ShowHistoryButton->setText(QStringLiteral("&Hide history"));
    }
}

// Returns how many lines are connected, or LinesUnknown when either call runs out of memory, so
// that the caller can keep the last state. Other errors count as no open line.
int32_t TMainForm::CountConnectedLines()
{
    constexpr uint32_t BufferEntries = 10;
    RASCONNA entries[BufferEntries] = {};
    // RAS requires the size in the first entry before the call; it tells which layout of the
    // structure the caller uses.
    entries[0].dwSize = sizeof(RASCONNA);
    uint32_t bufferSize = sizeof entries;
    uint32_t count = 0;

    if (const uint32_t result = Ras.RasEnumConnectionsA(entries, &bufferSize, &count); result != 0)
        return result == ERROR_NOT_ENOUGH_MEMORY ? LinesUnknown : 0;
    // A service that claims more entries than the buffer holds is not read past its end.
    count = std::min(count, BufferEntries);

    int32_t connected = 0;
    for (uint32_t i = 0; i < count; ++i) {
        RASCONNSTATUSA status = {};
        status.dwSize = sizeof(RASCONNSTATUSA);
        if (const uint32_t result = Ras.RasGetConnectStatusA(entries[i].hrasconn, &status); result != 0)
            return result == ERROR_NOT_ENOUGH_MEMORY ? LinesUnknown : 0;
        // An entry can be listed before its connection is complete, so only the connected state
        // counts.
        if (status.rasconnstate == RASCS_Connected)
            ++connected;
    }
    return connected;
}

void TMainForm::SetConnectionCaption(const QString& caption)
{
    ConnectionLabel->setText(caption);
    // The label stands in no layout, so it has to be fitted to its new text here or a longer one
    // would be cut off.
    ConnectionLabel->adjustSize();
    Application->Log(LogPriority::Information, caption);
}

void TMainForm::ShowLinesOpen()
{
    SetConnectionCaption(LinesOpenText);
    Application->SetIcon(OpenIcon);
    MqttBridge->SetLineOpen(true);
}

void TMainForm::ShowLinesClosed()
{
    SetConnectionCaption(LinesClosedText);
    Application->SetIcon(ClosedIcon);
    MqttBridge->SetLineOpen(false);
}

// Acts on changes only. Polls that count 0, 1, 2 and 0 lines after the start show and send closed,
// open, nothing and closed: a second line does not matter.
void TMainForm::RasTimerTimer()
{
    const int32_t connected = CountConnectedLines();
    // A server short of descriptors must not tell every client the line closed.
    if (connected == LinesUnknown)
        return;
    if (connected >= 1) {
        if (LineStatus == LineOpen)
            return;
        ShowLinesOpen();
        // Set after ShowLinesOpen, so that an exception there leaves the old state and the next
        // poll tries again, and before the broadcast, so that a client connecting from now on is
        // told the new state.
        LineStatus = LineOpen;
        if (ServerSocket->ActiveConnections() > 0)
            BroadcastStatus(LinesOpenText);
    } else {
        if (LineStatus == LineClosed)
            return;
        ShowLinesClosed();
        LineStatus = LineClosed;
        if (ServerSocket->ActiveConnections() > 0)
            BroadcastStatus(LinesClosedText);
    }
}

// The window gets each line. For the journal, refusals go through Refusals, which uses the address
// to count repeats; the other lines are logged directly.
void TMainForm::AddHistoryLine(const QString& fixedText, const QString& address, const QString& tail, bool refusal)
{
    const QString line = LongTimeText() + fixedText + address + tail;
    DebugWindow->AddLine(line);
    if (refusal)
        Refusals->Refused(address, line);
    else
        Application->Log(LogPriority::Warning, line);
}

namespace {

// False for equal texts in either order, which makes the search below stop at the first of several
// equal rows.
bool SortsBefore(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) < 0;
}

// The first row whose text does not sort before the given one.
int FirstRowNotBefore(const QListWidget* list, const QString& text)
{
    // Rows before low sort before the text, and rows from high on do not; the search ends when the
    // two meet. For rows a, c, c both "b" and "c" give row 1: the place to insert the one and the
    // first match of the other. An empty list gives 0.
    int low = 0;
    int high = list->count();
    while (low < high) {
        const int middle = (low + high) / 2;
        if (SortsBefore(list->item(middle)->text(), text))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

} // namespace

void TMainForm::ListConnection(TCustomWinSocket* socket)
{
    ListedConnections.insert(socket);
    // The binary search relies on a sorted list, so rows must be inserted at the place it finds
    // and nowhere else.
    ConnectListBox->insertItem(FirstRowNotBefore(ConnectListBox, socket->RemoteAddress()), socket->RemoteAddress());
    Application->Log(LogPriority::Information, QStringLiteral("Client listed: ") + socket->RemoteAddress());
    MqttBridge->SetClients(int(ListedConnections.size()));
}

// Lines of the same address look alike: removing any one of them leaves what a
// rebuild from the open connections would show.
void TMainForm::UnlistConnection(TCustomWinSocket* socket)
{
    // A refused client, or one whose first send failed, disconnects without having been listed.
    // Without this test its disconnect would take away another client's row.
    if (!ListedConnections.remove(socket))
        return;
    // takeItem hands the item over to the caller, so it must be deleted here.
    delete ConnectListBox->takeItem(FirstRowNotBefore(ConnectListBox, socket->RemoteAddress()));
    Application->Log(LogPriority::Information, QStringLiteral("Client unlisted: ") + socket->RemoteAddress());
    MqttBridge->SetClients(int(ListedConnections.size()));
}

void TMainForm::ServerSocketClientConnect(TCustomWinSocket* Socket)
{
    if (ConfigForm->ClientBox->isChecked() && !ConfigForm->Listed(Socket->RemoteAddress())) {
        // Taken before Close, which runs the disconnect handlers, so the history line needs
        // nothing from the socket afterwards.
        const QString address = Socket->RemoteAddress();
        Socket->Close();
        AddHistoryLine(
            QStringLiteral(" - Closing           "), address, QStringLiteral(" because of restrictions."), true);
        return;
    }
    // LineUnknown is told as closed, so a client that connects before the first poll gets an
    // answer too.
    Socket->SendText((LineStatus == LineOpen ? LinesOpenText : LinesClosedText).toLatin1());
    // A failed send closes the connection inside SendText, and its disconnect event has then
    // passed; listed now, the client would never be taken off again.
    if (Socket->Connected())
        ListConnection(Socket);
}

void TMainForm::ServerSocketClientDisconnect(TCustomWinSocket* Socket)
{
    UnlistConnection(Socket);
}

void TMainForm::ServerSocketClientError(TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode)
{
    // Indexed by the error kind, so the order must be that of TErrorEvent from eeGeneral to
    // eeAccept.
    static const QString FixedTexts[] = {
        QStringLiteral(" - General error    ("),
        QStringLiteral(" - Send error       ("),
        QStringLiteral(" - Receive error    ("),
        QStringLiteral(" - Connect error    ("),
        QStringLiteral(" - Disconnect error ("),
        QStringLiteral(" - Accept error     ("),
    };
    if (ErrorEvent >= eeGeneral && ErrorEvent <= eeAccept)
        AddHistoryLine(FixedTexts[ErrorEvent], Socket->RemoteAddress(), QStringLiteral(")"));
    // Marks the error as handled: the socket raises ESocketError for a code that is still not 0
    // when this returns.
    ErrorCode = 0;
}

// Accepting stopped for want of descriptors: one line, with no client to name.
void TMainForm::ServerSocketListenError(int)
{
    AddHistoryLine(QStringLiteral(" - Accept error     ("), QString(), QStringLiteral(")"));
}

void TMainForm::BroadcastStatus(const QString& Text)
{
    // Converted once for all clients. SendText does not wait for the kernel, so a slow client does
    // not hold up the rest.
    const QByteArray message = Text.toLatin1();
    for (int i = 0; i < ServerSocket->ActiveConnections(); ++i)
        ServerSocket->Connections(i)->SendText(message);
}

void TMainForm::AnnouncerNote(const QString& Text)
{
    // Notes concern no client, so the address stays empty and the text goes in as the tail.
    AddHistoryLine(QStringLiteral(" - "), QString(), Text);
}
