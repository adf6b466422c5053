/*
 * Builds the about window from picture resources and fixed positions; its lower picture opens the
 * project's home page through the shell.
 */
#include "Clientinfoform.h"

#include "Application.h"
#include "Clientstart.h"
#include "Controls.h"
#include "Icons.h"
#include "Shell.h"

#include <QLabel>
#include <QPushButton>

TInfoForm::TInfoForm(TWirewatchClient& mainForm)
    : TForm(QStringLiteral("Info"), 178, 194, FormBorder::ToolWindow, FormPosition::ScreenCenter)
{
    // Until this pointer is set, the tray menu's entry for this window does nothing.
    mainForm.InfoForm = this;

    Image1 = new TImage(this, LoadPictureResource(QStringLiteral("TITLE")), 8, 8, 165, 85);
    Label1 = MakeLabel(this, QStringLiteral("Version 1.0"), 64, 96);
    Image2 = new TImage(this, LoadPictureResource(QStringLiteral("LOGO")), 8, 128, 165, 37);
    Image2->OnClick = [this] { Image2Click(); };
    Button1 = MakeButton(this, QStringLiteral("OK"), 96, 168, 75, 25);
    Button1->setFocus();
    BindModalButton(Button1, mrOk);
}

void TInfoForm::Image2Click()
{
    ShellOpen(QStringLiteral(WIREWATCH_HOMEPAGE));
}
