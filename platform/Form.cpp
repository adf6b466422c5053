#include "Form.h"

#include "Application.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>

TForm::TForm(const QString& caption, int clientWidth, int clientHeight, FormBorder border, FormPosition position)
    : QDialog(nullptr, (border == FormBorder::ToolWindow ? Qt::Tool : Qt::Window) | Qt::CustomizeWindowHint
              | Qt::WindowTitleHint)
    , Position(position)
{
    setWindowTitle(caption);
    setFixedSize(clientWidth, clientHeight);
    setSizeGripEnabled(false);
}

void TForm::Show()
{
    show();
}

void TForm::Hide()
{
    hide();
}

int TForm::ShowModal()
{
    if (isVisible())
        throw Exception(QStringLiteral("Cannot make a visible window modal"));
    if (Application->Terminated())
        return mrNone;
    setWindowModality(TApplication::Modality);
    // Shown again with Show, the form is modeless.
    const auto modeless = qScopeGuard([this] { setWindowModality(Qt::NonModal); });
    return exec();
}

bool TForm::CloseQuery()
{
    bool canClose = false;
    Application->Guard([&] { canClose = FormCloseQuery(); });
    return canClose;
}

void TForm::closeEvent(QCloseEvent* event)
{
    if (!CloseQuery()) {
        event->ignore();
        return;
    }
    Application->Guard([this] { FormClose(); });
    event->accept();
    if (Application->MainForm == this)
        Application->Terminate();
}

void TForm::showEvent(QShowEvent* event)
{
    Application->Adopt(this);
    if (Position == FormPosition::ScreenCenter) {
        if (QScreen* screen = this->screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QDialog::showEvent(event);
}

QPushButton* TForm::MakeButton(QWidget* parent, const QString& caption, int left, int top, int width, int height)
{
    auto* button = new QPushButton(caption, parent);
    button->setAutoDefault(false);
    button->setGeometry(left, top, width, height);
    return button;
}

QLabel* TForm::MakeLabel(QWidget* parent, const QString& caption, int left, int top)
{
    auto* label = new QLabel(caption, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QGroupBox* TForm::MakeGroupBox(QWidget* parent, const QString& caption, int left, int top, int width, int height)
{
    auto* box = new QGroupBox(caption, parent);
    box->setGeometry(left, top, width, height);
    return box;
}

QLineEdit* TForm::MakeEdit(QWidget* parent, int left, int top, int width, int height)
{
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(left, top, width, height);
    return edit;
}

void TForm::SetTabOrder(std::initializer_list<QWidget*> controls)
{
    QWidget* previous = nullptr;
    for (QWidget* control : controls) {
        if (previous)
            setTabOrder(previous, control);
        previous = control;
    }
}

void TForm::BindModalButton(QPushButton* button, int result, std::function<void()> handler)
{
    connect(button, &QPushButton::clicked, this, [this, result, handler] {
        if (handler)
            Application->Guard(handler);
        SetModalResult(result);
    });
}
