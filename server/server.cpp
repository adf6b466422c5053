/*
 * Builds the server's configuration dialog and carries settings between its controls, the main
 * form and the registry. FormCreate fills the controls from the main form, so the main form's
 * settings must be in place before it runs. A changed poll interval reaches the timer at once,
 * while the port and the stored values wait until the dialog is closed. Small handlers keep the
 * buttons in step with the restriction box, the client list and the text typed.
 */
#include "server.h"

#include "Application.h"
#include "CommaText.h"
#include "Controls.h"
#include "Convert.h"
#include "Registry.h"
#include "WW_Mainform.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

TConfigForm::TConfigForm(TMainForm& mainForm)
    : TForm(QStringLiteral("Configuration"), 192, 347, FormBorder::ToolWindow, FormPosition::ScreenCenter)
    , MainForm(mainForm)
{
    MainForm.ConfigForm = this;

    GroupBox1 = MakeGroupBox(this, QStringLiteral("Server (local)"), 0, 0, 192, 89);
    PortLabel = MakeLabel(GroupBox1, QStringLiteral("Port:"), 8, 24);
    PortEdit = MakeEdit(GroupBox1, 32, 21, 41, 21);
    PortEdit->setMaxLength(5);
    // Shown until FormCreate puts in the main form's ServerPort.
    PortEdit->setText(QStringLiteral("5001"));
    Label1 = MakeLabel(GroupBox1, QStringLiteral("Check lines every"), 8, 43);
    SecSpinEdit = new TCSpinEdit(GroupBox1, 1, 600, 1);
    SecSpinEdit->setGeometry(95, 40, 41, 22);
    Label2 = MakeLabel(GroupBox1, QStringLiteral("seconds"), 137, 43);

    CLIENTgroupbox = MakeGroupBox(this, QStringLiteral("Clients (remote)"), 0, 88, 192, 225);
    ClientBox = new QCheckBox(QStringLiteral("Res&trict clients"), CLIENTgroupbox);
    ClientBox->move(8, 16);
    ClientListBox = new QListWidget(CLIENTgroupbox);
    ClientListBox->setGeometry(8, 40, 177, 121);
    ClientListBox->setSelectionMode(QAbstractItemView::SingleSelection);
    // The list, edit and buttons start disabled to match the unchecked box: toggled fires on a
    // change, so ClientBoxClick does not run for the initial state.
    ClientListBox->setEnabled(false);
    Label3 = MakeLabel(CLIENTgroupbox, QStringLiteral("Client:"), 8, 173);
    ClientEdit = MakeEdit(CLIENTgroupbox, 40, 168, 145, 21);
    ClientEdit->setEnabled(false);
    AddButton = MakeButton(CLIENTgroupbox, QStringLiteral("&Add"), 8, 192, 81, 25);
    AddButton->setEnabled(false);
    RemoveButton = MakeButton(CLIENTgroupbox, QStringLiteral("Re&move"), 104, 192, 83, 25);
    RemoveButton->setEnabled(false);

    CloseButton = MakeButton(this, QStringLiteral("&Close"), 104, 320, 83, 25);
    SetTabOrder({ PortEdit, SecSpinEdit, ClientBox, ClientListBox, ClientEdit, AddButton, RemoveButton, CloseButton });

    BindExit(PortEdit, [this] { PortEditExit(); });
    // A QLabel has no clicked signal, so eventFilter watches for the mouse release instead.
    PortLabel->installEventFilter(this);
    Bind(SecSpinEdit, &QSpinBox::valueChanged, this, [this] { SecSpinEditChange(); });
    Bind(ClientBox, &QCheckBox::toggled, this, [this] { ClientBoxClick(); });
    Bind(ClientEdit, &QLineEdit::textChanged, this, [this] { ClientEditChange(); });
    // Clearing the selection raises this signal too; the test keeps that from enabling Remove.
    Bind(ClientListBox, &QListWidget::itemSelectionChanged, this, [this] {
        if (!ClientListBox->selectedItems().isEmpty())
            ClientListBoxClick();
    });
    Bind(AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });
    Bind(RemoveButton, &QPushButton::clicked, this, [this] { RemoveButtonClick(); });
    BindModalButton(CloseButton, mrOk, [this] { CloseButtonClick(); });
    SetCloseButton(CloseButton);
}

bool TConfigForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == PortLabel && event->type() == QEvent::MouseButtonRelease)
        Application->Guard([this] { PortLabelClick(); });
    // The release is passed on as well, so the label and the base class still handle it as usual.
    return TForm::eventFilter(watched, event);
}

void TConfigForm::FormCreate()
{
    // A value that differs from the one shown raises valueChanged, so this also sets RasTimer
    // through SecSpinEditChange.
    SecSpinEdit->setValue(MainForm.PollSeconds);
    PortEdit->setText(QString::number(MainForm.ServerPort));
    // Checking the box raises toggled, and ClientBoxClick then enables the restriction controls.
    if (MainForm.RestrictClients)
        ClientBox->setChecked(true);
    ClientListBox->addItems(FromCommaText(MainForm.ClientList));
    // Comes last, so the dialog opens with its controls filled. A service without settings does
    // not get here, since main returns before creating this form.
    if (!MainForm.SettingsLoaded)
        ShowModal();
}

void TConfigForm::PortLabelClick()
{
    PortEdit->setFocus(Qt::OtherFocusReason);
}

void TConfigForm::PortEditExit()
{
    if (IsPlainInteger(PortEdit->text()))
        return;
    Application->MessageBox(QStringLiteral("Port number has to be an integer value!"), QStringLiteral("Error"),
        BoxIcon::Information, BoxButtons::Ok);
    // The rejected text gives way to the port last held by the main form, not to the constructor's
    // 5001.
    PortEdit->setText(QString::number(MainForm.ServerPort));
}

void TConfigForm::SecSpinEditChange()
{
    // The new interval applies while the dialog is still open: 30 seconds becomes 30000 ms. The
    // timer is left enabled whatever its state was before.
    MainForm.RasTimer->SetEnabled(false);
    MainForm.RasTimer->SetInterval(int64_t(SecSpinEdit->value()) * 1000);
    MainForm.RasTimer->SetEnabled(true);
}

bool TConfigForm::Listed(const QString& text) const
{
    // Whole texts are compared, so "PC1" matches "pc1" but "pc1 " with a trailing space does not.
    for (int i = 0; i < ClientListBox->count(); ++i)
        if (ClientListBox->item(i)->text().compare(text, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Keeps empty and duplicate entries out of the list by disabling Add; AddButtonClick itself does
// not check.
void TConfigForm::UpdateAddButton()
{
    AddButton->setEnabled(!ClientEdit->text().isEmpty() && !Listed(ClientEdit->text()));
}

void TConfigForm::ClientBoxClick()
{
    const bool restricted = ClientBox->isChecked();
    ClientListBox->setEnabled(restricted);
    ClientEdit->setEnabled(restricted);
    if (restricted) {
        UpdateAddButton();
        RemoveButton->setEnabled(!ClientListBox->selectedItems().isEmpty());
    } else {
        // Lifting the restriction disables the controls but leaves the entries in the list, so
        // they are still saved on closing.
        AddButton->setEnabled(false);
        RemoveButton->setEnabled(false);
    }
}

void TConfigForm::ClientEditChange()
{
    UpdateAddButton();
}

void TConfigForm::ClientListBoxClick()
{
    RemoveButton->setEnabled(true);
}

void TConfigForm::AddButtonClick()
{
    ClientListBox->addItem(ClientEdit->text());
    // The text just added is now listed, so this disables Add and a second click cannot add it
    // again.
    UpdateAddButton();
}

void TConfigForm::RemoveButtonClick()
{
    const auto selected = ClientListBox->selectedItems();
    // Deleting a QListWidgetItem also takes it out of its list.
    if (!selected.isEmpty())
        delete selected.front();
    // Qt would select the next entry; the list is left without a selection, so
    // the next click on any entry selects it and enables Remove.
    ClientListBox->setCurrentItem(nullptr);
    RemoveButton->setEnabled(false);
}

QStringList TConfigForm::Entries() const
{
    QStringList entries;
    for (int i = 0; i < ClientListBox->count(); ++i)
        entries.append(ClientListBox->item(i)->text());
    return entries;
}

void TConfigForm::CloseButtonClick()
{
    // Saves what the controls show, changed or not, so closing the dialog on a first start stores
    // its values.
    SaveServerSettings(SecSpinEdit->value(), PortEdit->text(), ClientBox->isChecked(), Entries());
}

// Only the interval and port are copied to the main form, as the restriction in force is read from
// this dialog's controls.
void TConfigForm::SaveServerSettings(int32_t interval, const QString& portText, bool restricted,
    const QStringList& entries)
{
    MainForm.PollSeconds = interval;
    const int32_t port = StrToInt(portText);
    // Compared before ServerPort is overwritten, or the two would always be equal. Going from 5001
    // to 5002 shows the box once; closing again with 5002 does not.
    if (port != MainForm.ServerPort)
        Application->MessageBox(
            QStringLiteral("You must restart the Wirewatch Server before the port settings take effekt."),
            QStringLiteral("Port setting"), BoxIcon::Information, BoxButtons::Ok);
    MainForm.ServerPort = port;

    // A key that cannot be opened shows itself at the first write, which names its value.
    TRegistry registry;
    registry.OpenKey(ServerSettingsKey, true);
    registry.WriteInteger(QStringLiteral("Restricted"), restricted ? 1 : 0);
    // Stored in the comma text form that FormCreate splits into entries again with FromCommaText.
    registry.WriteString(QStringLiteral("Clients"), ToCommaText(entries));
    registry.WriteInteger(QStringLiteral("Timer"), interval);
    registry.WriteInteger(QStringLiteral("Port"), port);
}
