#pragma once

#include <QLabel>
#include <QSpinBox>
#include <functional>

// A spin box whose number changes only by its arrows and the Up and Down keys:
// typed characters are refused with a beep; the mouse wheel and the page keys
// change nothing. A value set from outside is brought into its range.
class TCSpinEdit : public QSpinBox
{
    Q_OBJECT
public:
    TCSpinEdit(QWidget* parent, int minimum, int maximum, int value);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

// A picture that reports a click with the left button through the handler guard.
class TImage : public QLabel
{
    Q_OBJECT
public:
    TImage(QWidget* parent, const QPixmap& picture, int left, int top, int width, int height);
    std::function<void()> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// Runs the handler, through the handler guard, whenever the keyboard focus leaves
// the control for another control of the window. Switching to another window or
// opening a popup is no exit.
void BindExit(QWidget* control, std::function<void()> handler);
