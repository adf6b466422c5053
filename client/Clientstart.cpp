/*
 * Ties a tray icon and its menu to one client socket. FormCreate loads the settings, adds the icon
 * and, when the settings could be read, opens the connection; after that the socket's callbacks
 * drive the icon. They go through SetTrayOpen, SetTrayClosed and SetTrayBroken, which change the
 * icon, pass the change on to Notifications and record TrayState. The settings dialog writes
 * ServerAddress and ServerPort here and starts Timer1, whose handler compares them with the
 * socket's own values and reconnects when they differ.
 */
#include "Clientstart.h"

#include "Application.h"
#include "ClientSocket.h"
#include "Clientinfoform.h"
#include "Exception.h"
#include "Icons.h"
#include "Main.h"
#include "NotifyIcon.h"
#include "Registry.h"
#include "StatusTexts.h"

#include <QLabel>
#include <QMenu>
#include <QScopeGuard>

TWirewatchClient::TWirewatchClient()
    : TForm(QStringLiteral("Wirewatch Client"), 139, 40, FormBorder::ToolWindow)
    , ClientSocket(std::make_unique<TClientSocket>())
{
    move(195, 149);
    Timer1 = new TTimer(this, 5000);
    Timer1->OnTimer = [this] { Timer1Timer(); };

    PopupMenu1 = new QMenu(this);
    Whatisthis1 = PopupMenu1->addAction(QStringLiteral("What is this?"));
    N1 = PopupMenu1->addSeparator();
    Disconnect1 = PopupMenu1->addAction(QStringLiteral("Disconnect"));
    Configure1 = PopupMenu1->addAction(QStringLiteral("Configure"));
    N2 = PopupMenu1->addSeparator();
    Exit1 = PopupMenu1->addAction(QStringLiteral("Exit"));
    Bind(Whatisthis1, &QAction::triggered, this, [this] { Whatisthis1Click(); });
    Bind(Disconnect1, &QAction::triggered, this, [this] { Disconnect1Click(); });
    Bind(Configure1, &QAction::triggered, this, [this] { Configure1Click(); });
    Bind(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });

    ClientSocket->Port = 5001;
    ClientSocket->OnRead = [this] { ClientSocketRead(); };
    ClientSocket->OnError = [this](TErrorEvent kind, int& errorCode) { ClientSocketError(kind, errorCode); };
    ClientSocket->OnDisconnect = [this] { ClientSocketDisconnect(); };
}

TWirewatchClient::~TWirewatchClient()
{
    RemoveTrayIcon();
}

// The order matters: AddTrayIcon needs DefaultIcon and IconMessage, and a connection attempt may
// already change the icon, so it comes after both.
void TWirewatchClient::FormCreate()
{
    LoadSettings();
    OpenIcon = LoadIconResource(QStringLiteral("CONNECTIONOPEN"));
    ClosedIcon = LoadIconResource(QStringLiteral("CONNECTIONCLOSED"));
    BrokenIcon = LoadIconResource(QStringLiteral("CONNECTIONBROKEN"));
    DefaultIcon = LoadIconResource(QStringLiteral("A_DEFAULT"));
    IconMessage = RegisterWindowMessage(QStringLiteral("WirewatchIcon"));
    AddTrayIcon();
    if (SettingsLoaded)
        ConnectToServer();
    TrayState = TrayNone;
}

bool ReadClientSettings(const TRegistry& registry, QString& address, int32_t& port)
{
    // Cleared first, so that a missing "Host" gives an empty address and not the caller's old one.
    // The address may have changed even when the result is false, while the port is written only
    // on success.
    address.clear();
    if (const auto host = registry.ReadValue(QStringLiteral("Host"))) {
        const auto text = RegValueText(*host);
        if (!text)
            return false;
        address = *text;
    }
    const auto stored = registry.ReadInteger(QStringLiteral("Port"));
    if (!stored)
        return false;
    port = *stored;
    return true;
}

void TWirewatchClient::LoadSettings()
{
    SettingsLoaded = true;
    TRegistry registry;
    if (!registry.OpenKey(ClientSettingsKey, true)) {
        SettingsLoaded = false;
        // A line of the key that cannot be read is named, so that it can be mended.
        if (!registry.OpenFailure().isEmpty())
            Application->ShowException(ERegistryException(registry.OpenFailure()));
        return;
    }
    // ReadClientSettings leaves the port alone when it fails, so the settings dialog then offers
    // 5001.
    ServerPort = 5001;
    Notifications.ReadSettings(registry);
    if (!ReadClientSettings(registry, ServerAddress, ServerPort)) {
        // With "Host" present but "Port" missing, the address has been filled in already; it is
        // dropped, so that half a setting is not used.
        ServerAddress.clear();
        SettingsLoaded = false;
    }
}

void TWirewatchClient::WndProc(TMessage& message)
{
    // The message number is registered at run time, so it cannot be a case label; everything else
    // belongs to the base form.
    if (message.Msg != IconMessage) {
        TForm::WndProc(message);
        return;
    }
    // In the record's first layout, LParam carries the mouse message itself.
    switch (message.LParam) {
    case WM_LBUTTONDBLCLK:
        // An open dialog comes to the front first.
        if (QWidget* active = QApplication::activeModalWidget(); active && active->isVisible() && active->isEnabled())
            BringToFront(active);
        if (ConfigForm && !ConfigForm->Visible())
            ConfigForm->ShowModal();
        break;
    case WM_RBUTTONUP:
        PopupMenu1->popup(GetCursorPos());
        break;
    default:
        break;
    }
}

// Every tray call fills a fresh record in its first, smallest layout.
NOTIFYICONDATA TWirewatchClient::TrayRecord(uint32_t flags) const
{
    NOTIFYICONDATA data = {};
    data.cbSize = NOTIFYICONDATA_V1_SIZE;
    // The window and the ID together identify the icon, so adding, changing and removing it must
    // all use the same pair. The cast is needed because this method is const.
    data.hWnd = const_cast<TWirewatchClient*>(this);
    data.uID = 0;
    data.uFlags = flags;
    return data;
}

void TWirewatchClient::AddTrayIcon()
{
    NOTIFYICONDATA data = TrayRecord(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.uCallbackMessage = IconMessage;
    data.hIcon = DefaultIcon;
    SetTip(data, QStringLiteral("No open connections"));
    Shell_NotifyIcon(NIM_ADD, &data);
    // Desktops that show the icon's menu themselves show this one.
    SetTrayMenu(this, 0, PopupMenu1);
}

void TWirewatchClient::ModifyTrayIcon(const QIcon& icon, const QString& tip)
{
    NOTIFYICONDATA data = TrayRecord(NIF_ICON | NIF_TIP);
    data.hIcon = icon;
    SetTip(data, tip);
    Shell_NotifyIcon(NIM_MODIFY, &data);
}

void TWirewatchClient::SetTrayOpen()
{
    ModifyTrayIcon(OpenIcon, ConnectionOpenText);
    // Notifications gets the state being left as well as the new one, so TrayState may change only
    // afterwards. Going from closed to open passes 2 and 1.
    Notifications.TrayStateChanged(TrayState, TrayOpen, ConnectionOpenText);
    TrayState = TrayOpen;
}

void TWirewatchClient::SetTrayClosed()
{
    ModifyTrayIcon(ClosedIcon, ConnectionClosedText);
    Notifications.TrayStateChanged(TrayState, TrayClosed, ConnectionClosedText);
    TrayState = TrayClosed;
}

// Unlike the status messages, a break is shown even when the icon is broken already, since the
// text may differ.
void TWirewatchClient::SetTrayBroken(const QString& text)
{
    ModifyTrayIcon(BrokenIcon, text);
    Notifications.TrayStateChanged(TrayState, TrayBroken, text);
    TrayState = TrayBroken;
}

void TWirewatchClient::RemoveTrayIcon()
{
    const NOTIFYICONDATA data = TrayRecord(0);
    Shell_NotifyIcon(NIM_DELETE, &data);
}

// The icon answers from the start, while a box or the settings dialog of the
// start-up is open: a window not created yet is not shown.
void TWirewatchClient::Whatisthis1Click()
{
    if (!InfoForm)
        return;
    if (InfoForm->Visible()) {
        BringToFront(InfoForm);
        return;
    }
    InfoForm->ShowModal();
}

void TWirewatchClient::Configure1Click()
{
    if (ConfigForm && !ConfigForm->Visible())
        ConfigForm->ShowModal();
}

void TWirewatchClient::Exit1Click()
{
    Application->Terminate();
}

void TWirewatchClient::ConnectToServer()
{
    ClientSocket->Address = ServerAddress;
    ClientSocket->Port = ServerPort;
    ClientSocket->Open();
}

void TWirewatchClient::DropConnection()
{
    DroppingConnection = true;
    // The guard clears the flag even when Close raises an exception; left set, it would silence
    // the message box of the next real disconnect.
    auto done = qScopeGuard([this] { DroppingConnection = false; });
    ClientSocket->Close();
}

void TWirewatchClient::Disconnect1Click()
{
    // The socket decides, not the entry's text, so a click acts on the connection as it is now.
    if (ClientSocket->Active()) {
        DropConnection();
        Disconnect1->setText(QStringLiteral("Connect"));
    } else {
        ConnectToServer();
        Disconnect1->setText(QStringLiteral("Disconnect"));
    }
}

// Runs once after the settings were closed with a server address: when they name
// another server than the last attempt went to, the held connection gives way to
// one with the new settings.
void TWirewatchClient::Timer1Timer()
{
    Timer1->SetEnabled(false);
    // ConnectToServer copied both values into the socket at the last attempt. A port changed from
    // 5001 to 5002 gets past this line; unchanged settings end here, even when no connection is
    // open.
    if (ServerAddress == ClientSocket->Address && ServerPort == ClientSocket->Port)
        return;
    if (ClientSocket->Active())
        DropConnection();
    ConnectToServer();
    // Dropping the old connection ran the disconnect handler, which set the entry to "Connect", so
    // the text is set again here.
    Disconnect1->setText(QStringLiteral("Disconnect"));
}

void TWirewatchClient::ClientSocketRead()
{
    // The local address is taken at the first read and then kept. The settings dialog may not have
    // been created by then.
    if (ClientAddress.isEmpty()) {
        ClientAddress = ClientSocket->LocalAddress();
        if (ConfigForm)
            ConfigForm->IPLabel->setText(QStringLiteral("IP: ") + ClientAddress);
    }
    const QByteArray text = ClientSocket->ReceiveText();
    // The whole read must equal a status message; any other text leaves the icon as it is. A
    // repeated status is skipped, so it causes no second notification.
    if (text == LinesOpenText && TrayState != TrayOpen)
        SetTrayOpen();
    if (text == LinesClosedText && TrayState != TrayClosed)
        SetTrayClosed();
}

void TWirewatchClient::ClientSocketError(TErrorEvent errorEvent, int& errorCode)
{
    // The icon changes before the box below opens, so it shows the break while the box waits for
    // an answer. An error without a text leaves the icon alone.
    if (const QString text = ConnectionErrorText(errorEvent, ClientSocket->RemoteAddress()); !text.isEmpty())
        SetTrayBroken(text);
    if (errorEvent == eeConnect) {
        Application->MessageBox(QStringLiteral("Unable to connect to server.\nPlease check settings and try again."),
            QStringLiteral("Connect error"), BoxIcon::Error, BoxButtons::Ok);
        Disconnect1->setText(QStringLiteral("Connect"));
    }
    // The code goes back to the socket by reference; zero reports the error as dealt with.
    errorCode = 0;
}

void TWirewatchClient::ClientSocketDisconnect()
{
    // This also runs when the client itself closes the connection; DroppingConnection holds back
    // only the box, not the broken icon.
    SetTrayBroken(DisconnectedText);
    if (!DroppingConnection)
        Application->MessageBox(QStringLiteral("Server quit connection.\nSee help for possible reasons."),
            QStringLiteral("Disconnected"), BoxIcon::Error, BoxButtons::Ok);
    // The connection that ended is closed already. One made while the box was
    // open, from the menu or by Timer1, is not this handler's to close.
    Disconnect1->setText(QStringLiteral("Connect"));
}
