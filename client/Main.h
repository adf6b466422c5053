#pragma once

#include "Form.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TWirewatchClient;

// The client's settings dialog: the client's own address, and the server's
// address and port.
class TConfigForm : public TForm
{
    Q_OBJECT
public:
    explicit TConfigForm(TWirewatchClient& mainForm);

    QGroupBox* GroupBox1;
    QLabel* IPLabel;
    QGroupBox* ServerBox;
    QLabel* Label1;
    QLineEdit* IPEdit;
    QLabel* Label5;
    QLineEdit* PortEdit;
    QPushButton* Button1;

    void FormCreate() override;
    void PortEditExit();
    void Button1Click();

    static constexpr int HelpTopic = 50;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TWirewatchClient& MainForm;
};
