#pragma once

#include "Form.h"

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

    void ClearButtonClick();
    void HideButtonClick();
    // A close by the window manager (Alt+F4, a title-bar button) acts as Hide.
    void FormClose() override;

private:
    TMainForm& MainForm;
};
