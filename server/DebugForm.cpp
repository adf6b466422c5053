/*
 * Shows the history window and keeps its lines whether it is visible or not. AddLine writes to the
 * memo while the window is shown and to Unshown while it is hidden; showEvent then moves the
 * waiting lines into the memo before the window appears. Lines joins the two stores, memo first,
 * which gives the order in which the lines came.
 */
#include "DebugForm.h"

#include "Application.h"
#include "WW_Mainform.h"

#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

namespace {

// A host that connects in a loop must not grow the server without bound: the
// oldest lines go first.
constexpr int HistoryLines = 10000;

} // namespace

TDebugWindow::TDebugWindow(TMainForm& mainForm)
    : TForm(QStringLiteral("History"), 368, 348, FormBorder::ToolWindow)
    , MainForm(mainForm)
{
    MainForm.DebugWindow = this;
    move(369, 162);

    HistoryMemo = new QPlainTextEdit(this);
    HistoryMemo->setGeometry(0, 0, 368, 313);
    HistoryMemo->setReadOnly(true);
    HistoryMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    HistoryMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    HistoryMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The memo drops its oldest lines by itself beyond this count; Unshown has no such help, so
    // AddLine trims it.
    HistoryMemo->setMaximumBlockCount(HistoryLines);

    Panel1 = new QWidget(this);
    Panel1->setGeometry(0, 313, 368, 35);
    ClearButton = MakeButton(Panel1, QStringLiteral("&Clear"), 208, 8, 75, 25);
    HideButton = MakeButton(Panel1, QStringLiteral("&Hide"), 288, 8, 75, 25);

    Bind(ClearButton, &QPushButton::clicked, this, [this] { ClearButtonClick(); });
    Bind(HideButton, &QPushButton::clicked, this, [this] { HideButtonClick(); });
    SetCloseButton(HideButton);
}

void TDebugWindow::AddLine(const QString& line)
{
    if (isVisible()) {
        HistoryMemo->appendPlainText(line);
        return;
    }
    Unshown.append(line);
    if (Unshown.size() > HistoryLines)
        Unshown.removeFirst();
}

QStringList TDebugWindow::Lines() const
{
    const QString shown = HistoryMemo->toPlainText();
    // Splitting an empty text would give one empty line instead of none.
    QStringList lines = shown.isEmpty() ? QStringList() : shown.split(QLatin1Char('\n'));
    lines += Unshown;
    // Each store may hold 10000 lines: with 10000 in the memo and 300 in Unshown, mid(300) leaves
    // the newest 10000.
    return lines.mid(std::max<qsizetype>(0, lines.size() - HistoryLines));
}

void TDebugWindow::showEvent(QShowEvent* event)
{
    if (!Unshown.isEmpty()) {
        // They push every line out of the memo anyway: dropping those at once is
        // cheaper than trimming them one by one.
        if (Unshown.size() >= HistoryLines)
            HistoryMemo->clear();
        HistoryMemo->appendPlainText(Unshown.join(QLatin1Char('\n')));
        Unshown.clear();
    }
    TForm::showEvent(event);
}

void TDebugWindow::ClearButtonClick()
{
    HistoryMemo->clear();
    Unshown.clear();
}

void TDebugWindow::HideButtonClick()
{
    Hide();
    MainForm.ShowHistoryButton->setText(QStringLiteral("&Show history"));
}
