#pragma once

#include "Form.h"

class QLabel;
class QPushButton;
class TImage;
class TWirewatchClient;

// The about window: title artwork, version, and the logo that leads to the
// project's web site.
class TInfoForm : public TForm
{
    Q_OBJECT
public:
    explicit TInfoForm(TWirewatchClient& mainForm);

    TImage* Image1;
    QLabel* Label1;
    TImage* Image2;
    QPushButton* Button1;

    void Image2Click();
};
