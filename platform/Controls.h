#pragma once

#include <QGroupBox>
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

// A group box whose caption sits on the top line of its frame, as the forms were
// laid out for: the controls start right below the caption. Its contents rect
// is the room inside the frame below the caption.
class TGroupBox : public QGroupBox
{
    Q_OBJECT
public:
    TGroupBox(const QString& caption, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect CaptionRect() const;
    void UpdateMargins();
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
