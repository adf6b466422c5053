#include "ServerInfoForm.h"

#include "Application.h"
#include "Controls.h"
#include "Icons.h"
#include "Shell.h"
#include "WW_Mainform.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QPushButton>
#include <QUrl>

namespace {

const char* const InformationLines[] = {
    "WIREWATCH server monitors your ",
    "online connection status.",
    "If you are not sure about the safety ",
    "or worried about your privacy simply ",
    "close this program. WIREWATCH ",
    "cannot be directly used to do any ",
    "harm, but it maybe can help subjects ",
    "to learn your online status. Please ",
    "use the restrictions provided (see ",
    "configuration).",
};

} // namespace

TInfoForm::TInfoForm(TMainForm& mainForm)
    : TForm(QStringLiteral("Info"), 178, 324, FormBorder::ToolWindow, FormPosition::ScreenCenter)
{
    mainForm.InfoForm = this;

    Button1 = MakeButton(this, QStringLiteral("&OK"), 96, 296, 75, 25);
    Image1 = new TImage(this, LoadPictureResource(QStringLiteral("TITLE")), 6, 8, 165, 85);
    Label1 = MakeLabel(this, QStringLiteral("Version 1.0"), 8, 96);
    Image2 = new TImage(this, LoadPictureResource(QStringLiteral("LOGO")), 6, 112, 165, 37);
    Image2->setCursor(Qt::PointingHandCursor);
    Image2->setToolTip(QStringLiteral("Visit %1 for updates").arg(QUrl(QStringLiteral(WIREWATCH_HOMEPAGE)).host()));
    Image2->OnClick = [this] { Image2Click(); };

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(0, 152, 178, 137);
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The ten lines were laid out to fill the box's width; a vertical scroll bar
    // or a wide margin would wrap every one of them. Nothing scrolls sideways in
    // a box that wraps, and a horizontal bar, which the layout's few pixels of
    // slack beyond the text would bring, covers the last line.
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->document()->setDocumentMargin(1);
    QStringList lines;
    for (const char* line : InformationLines)
        lines.append(QString::fromLatin1(line));
    Memo1->setPlainText(lines.join(QLatin1Char('\n')));

    setTabOrder(Button1, Memo1);
    Button1->setFocus();
    BindModalButton(Button1, mrOk);
}

void TInfoForm::Image2Click()
{
    ShellOpen(QStringLiteral(WIREWATCH_HOMEPAGE));
}
