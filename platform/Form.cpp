#include "Form.h"

#include "Application.h"
#include "Controls.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>

#include <algorithm>

namespace {

// Enter and Space both press a focused button, as on the desktops the forms were
// designed for; Qt's buttons answer Enter only when they may be a default.
class TButton final : public QPushButton
{
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!event->isAutoRepeat())
                click();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

} // namespace

void BringToFront(QWidget* window)
{
    // A window that is newly shown comes on top by itself.
    const bool shown = window->isVisible();
    window->showNormal();
    if (shown)
        window->raise();
    window->activateWindow();
}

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
    BringToFront(this);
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
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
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
    if (CloseButton) {
        CloseButton->setFocus(Qt::MouseFocusReason);
        // The check of the control left may have ended the form already, and a
        // late request for a form that has ended presses nothing.
        if (isVisible())
            CloseButton->click();
        event->accept();
        return;
    }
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
    KeepOnScreen();
    QDialog::showEvent(event);
}

// The window manager's frame is known only once the window is mapped, and the
// user may drag the window: every move is checked.
void TForm::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    if (isVisible())
        KeepOnScreen();
}

void TForm::KeepOnScreen()
{
    const QScreen* screen = this->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    const QPoint place(std::max(area.left(), std::min(frame.left(), area.left() + area.width() - frame.width())),
        std::max(area.top(), std::min(frame.top(), area.top() + area.height() - frame.height())));
    if (place != frame.topLeft())
        move(place);
}

QPushButton* TForm::MakeButton(QWidget* parent, const QString& caption, int left, int top, int width, int height)
{
    auto* button = new TButton(caption, parent);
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
    auto* box = new TGroupBox(caption, parent);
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
