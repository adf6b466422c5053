#pragma once

#include "Form.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class TImage;
class TMainForm;

// The about window: title artwork, version, what the server does, and the logo
// that leads to the project's web site.
class TInfoForm : public TForm
{
    Q_OBJECT
public:
    explicit TInfoForm(TMainForm& mainForm);

    TImage* Image1;
    QLabel* Label1;
    TImage* Image2;
    QPlainTextEdit* Memo1;
    QPushButton* Button1;

    void Image2Click();
};
