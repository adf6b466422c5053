#pragma once

#include "Form.h"

#include <QStringList>

class QPlainTextEdit;
class QPushButton;
class QWidget;
class TMainForm;

// The history window: refusals and connection errors of this run, one line each.
class TDebugWindow : public TForm
{
    Q_OBJECT
public:
    explicit TDebugWindow(TMainForm& mainForm);

    QWidget* Panel1;
    QPushButton* ClearButton;
    QPushButton* HideButton;
    QPlainTextEdit* HistoryMemo;

    // Adds one line, built completely by the caller, whether the window is shown or not.
    void AddLine(const QString& line);
    // The history, oldest first, shown or not.
    QStringList Lines() const;

    void ClearButtonClick();
    void HideButtonClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    TMainForm& MainForm;
    // Lines that came while the window was hidden. Laid out in the memo they would
    // cost time and memory for text nobody sees; they join it when it is shown.
    QStringList Unshown;
};
