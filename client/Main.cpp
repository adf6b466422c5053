/*
 * Shows the server's address and port for editing and saves them, using the main form's fields as
 * the current values. FormCreate expects the main form to have loaded its settings already, and
 * opens the dialog at once when they could not be read. The button writes the fields and the
 * registry, then leaves reconnecting to the main form's Timer1.
 */
#include "Main.h"

#include "Application.h"
#include "ClientSocket.h"
#include "Clientstart.h"
#include "Controls.h"
#include "Convert.h"
#include "Registry.h"
#include "ServerChoice.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TConfigForm::TConfigForm(TWirewatchClient& mainForm, std::unique_ptr<ServiceBrowser> browser)
    : TForm(QStringLiteral("Config"), 186, 138, FormBorder::ToolWindow, FormPosition::ScreenCenter)
    , MainForm(mainForm)
{
    MainForm.ConfigForm = this;

    GroupBox1 = MakeGroupBox(this, QStringLiteral("Client (local)"), 0, 0, 185, 33);
    IPLabel = MakeLabel(GroupBox1, QStringLiteral("IP:"), 8, 16);
    IPLabel->setMinimumWidth(170);
    ServerBox = MakeGroupBox(this, QStringLiteral("Server (remote)"), 0, 32, 185, 73);
    Label1 = MakeLabel(ServerBox, QStringLiteral("IP:"), 8, 24);
    IPEdit = MakeEdit(ServerBox, 24, 16, 153, 21);
    IPEdit->setToolTip(QStringLiteral("Specify server IP here"));
    Label5 = MakeLabel(ServerBox, QStringLiteral("Port:"), 8, 48);
    PortEdit = MakeEdit(ServerBox, 32, 40, 41, 21);
    PortEdit->setToolTip(QStringLiteral("Specify server port here"));
    PortEdit->setText(QStringLiteral("5001"));
    Button1 = MakeButton(this, QStringLiteral("Close"), 96, 112, 83, 25);
    SetTabOrder({ IPEdit, PortEdit, Button1 });
    // Takes over the browser and works on the two edits, so both must exist by now.
    FoundServers = new TServerChoice(IPEdit, PortEdit, std::move(browser));

    BindExit(PortEdit, [this] { PortEditExit(); });
    BindModalButton(Button1, mrOk, [this] { Button1Click(); });
}

void TConfigForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F1) {
        Application->Guard([] { Application->HelpContext(HelpTopic); });
        return;
    }
    TForm::keyPressEvent(event);
}

void TConfigForm::FormCreate()
{
    IPLabel->setText(QStringLiteral("IP: ") + MainForm.ClientSocket->LocalAddress());
    IPEdit->setText(MainForm.ServerAddress);
    PortEdit->setText(QString::number(MainForm.ServerPort));
    if (!MainForm.SettingsLoaded) {
        FoundServers->FillInTheOnlyOne();
        ShowModal();
    }
}

// Checks the port when the edit is left. Text that is not an integer, such as "50a", is replaced
// by the port last taken over, not by a fixed default.
void TConfigForm::PortEditExit()
{
    if (IsPlainInteger(PortEdit->text()))
        return;
    Application->MessageBox(QStringLiteral("Port number has to be an integer value."), QStringLiteral("Error"),
        BoxIcon::Information, BoxButtons::Ok);
    PortEdit->setText(QString::number(MainForm.ServerPort));
}

void TConfigForm::Button1Click()
{
    // Both fields are set before Timer1 starts, because its handler compares them with the
    // socket's values.
    MainForm.ServerPort = StrToInt(PortEdit->text());
    MainForm.ServerAddress = IPEdit->text();

    // A key that cannot be opened shows itself at the first write, which names its value.
    TRegistry registry;
    registry.OpenKey(ClientSettingsKey, true);
    registry.WriteString(QStringLiteral("Host"), IPEdit->text());
    registry.WriteInteger(QStringLiteral("Port"), StrToInt(PortEdit->text()));
    registry.CloseKey();

    // The reconnection waits for the timer's 5000 ms and happens only if the server changed. An
    // empty address is saved but starts no attempt.
    if (!IPEdit->text().isEmpty())
        MainForm.Timer1->SetEnabled(true);
}
