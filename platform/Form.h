#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <initializer_list>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QPlainTextEdit;

// Window frames of the designed forms.
enum class FormBorder {
    Fixed,      // fixed frame with a caption bar and no border icons
    ToolWindow, // small caption bar, fixed, no border icons
};

enum class FormPosition { Default, ScreenCenter };

// Brings a window back normal (not minimised), raised and active.
void BringToFront(QWidget* window);

// A message sent to a form's window procedure, as the shell sends its callbacks.
struct TMessage
{
    uint32_t Msg;
    uintptr_t WParam;
    intptr_t LParam;
};

// The form base: created hidden, shown with Show or ShowModal, closed through the
// close query. Client sizes and control positions are the designed pixels.
class TForm : public QDialog
{
    Q_OBJECT
public:
    TForm(const QString& caption, int clientWidth, int clientHeight, FormBorder border,
        FormPosition position = FormPosition::Default);

    // Runs once, right after the application object created the form.
    virtual void FormCreate() {}
    // Whether a request to close the form may go ahead.
    virtual bool FormCloseQuery() { return true; }
    // The form closes after its close query said yes.
    virtual void FormClose() {}

    void Show();
    void Hide();
    bool Visible() const { return isVisible(); }
    // Shows the form modally and returns its modal result. A form that is already
    // visible cannot be made modal: that raises an error.
    int ShowModal();
    // Ends the modal loop with the given result (mrOk and friends).
    void SetModalResult(int result) { done(result); }
    // Asks FormCloseQuery through the handler guard; an error there counts as no.
    bool CloseQuery();

    // Receives the messages that platform services send to the form; what a form
    // does not handle goes here.
    virtual void WndProc(TMessage& message) { (void)message; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Escape closes no form; only the form's own buttons do.
    void reject() override {}

    // Window managers draw a close button on every window, and Alt+F4 closes any:
    // such a request presses this button, with the focus moved to it first as a
    // click would, so the control that had the focus is checked on its way out.
    void SetCloseButton(QPushButton* button) { CloseButton = button; }

    // Controls at their designed places. Buttons never act as a dialog default,
    // but Enter, like Space, presses the one that has the focus.
    QPushButton* MakeButton(QWidget* parent, const QString& caption, int left, int top, int width, int height);
    QLabel* MakeLabel(QWidget* parent, const QString& caption, int left, int top);
    QGroupBox* MakeGroupBox(QWidget* parent, const QString& caption, int left, int top, int width, int height);
    QLineEdit* MakeEdit(QWidget* parent, int left, int top, int width, int height);
    // A button that ends the modal form with the result once its handler, if any,
    // has run through the handler guard, also when the handler failed.
    void BindModalButton(QPushButton* button, int result, std::function<void()> handler = {});
    // The keyboard order of the controls, first to last.
    void SetTabOrder(std::initializer_list<QWidget*> controls);

private:
    // Moves the window inside the available area of its screen where it would
    // leave it; one larger than the area keeps its top left corner in view.
    void KeepOnScreen();

    FormPosition Position;
    QPushButton* CloseButton = nullptr;
};
