#pragma once

#include "Form.h"
#include "ServiceDiscovery.h"

#include <memory>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TServerChoice;
class TWirewatchClient;

// The client's settings dialog: the client's own address, and the server's
// address and port.
class TConfigForm : public TForm
{
    Q_OBJECT
public:
    explicit TConfigForm(TWirewatchClient& mainForm, std::unique_ptr<ServiceBrowser> browser = ServiceBrowser::Create());

    QGroupBox* GroupBox1;
    QLabel* IPLabel;
    QGroupBox* ServerBox;
    QLabel* Label1;
    QLineEdit* IPEdit;
    QLabel* Label5;
    QLineEdit* PortEdit;
    QPushButton* Button1;
    // The servers found on the LAN, offered by IPEdit.
    TServerChoice* FoundServers;

    void FormCreate() override;
    void PortEditExit();
    void Button1Click();

    static constexpr int HelpTopic = 50;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TWirewatchClient& MainForm;
};
