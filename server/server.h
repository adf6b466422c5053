#pragma once

#include "Form.h"

#include <QStringList>
#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class TCSpinEdit;
class TMainForm;

// The server's configuration dialog. Its restriction controls are the restriction
// in force: new connections are checked against them, saved or not.
class TConfigForm : public TForm
{
    Q_OBJECT
public:
    explicit TConfigForm(TMainForm& mainForm);

    QGroupBox* GroupBox1;
    QLabel* PortLabel;
    QLineEdit* PortEdit;
    QLabel* Label1;
    TCSpinEdit* SecSpinEdit;
    QLabel* Label2;
    QGroupBox* CLIENTgroupbox;
    QCheckBox* ClientBox;
    QListWidget* ClientListBox;
    QLabel* Label3;
    QLineEdit* ClientEdit;
    QPushButton* AddButton;
    QPushButton* RemoveButton;
    QPushButton* CloseButton;

    void FormCreate() override;

    void PortLabelClick();
    void PortEditExit();
    void SecSpinEditChange();
    void ClientBoxClick();
    void ClientEditChange();
    void ClientListBoxClick();
    void AddButtonClick();
    void RemoveButtonClick();
    void CloseButtonClick();

    // Whether the list holds an entry equal to the text, letter case ignored.
    bool Listed(const QString& text) const;

    void SaveServerSettings(int32_t interval, const QString& portText, bool restricted, const QStringList& entries);

    // The permitted entries in list order.
    QStringList Entries() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateAddButton();

    TMainForm& MainForm;
};
