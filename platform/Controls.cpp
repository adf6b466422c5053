#include "Controls.h"

#include "Application.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <qdrawutil.h>
#include <QWheelEvent>

TCSpinEdit::TCSpinEdit(QWidget* parent, int minimum, int maximum, int value)
    : QSpinBox(parent)
{
    setRange(minimum, maximum);
    setSingleStep(1);
    setValue(value);
    lineEdit()->setReadOnly(true);
}

void TCSpinEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) {
        event->ignore();
        return;
    }
    if (!event->text().isEmpty() && event->text().front().isPrint()) {
        QApplication::beep();
        event->accept();
        return;
    }
    QSpinBox::keyPressEvent(event);
}

void TCSpinEdit::wheelEvent(QWheelEvent* event)
{
    event->ignore();
}

namespace {

// Space between the frame's left edge and the caption, and around the caption.
constexpr int CaptionIndent = 6;
constexpr int CaptionGap = 2;

} // namespace

TGroupBox::TGroupBox(const QString& caption, QWidget* parent)
    : QGroupBox(caption, parent)
{
    UpdateMargins();
}

QRect TGroupBox::CaptionRect() const
{
    const QFontMetrics metrics = fontMetrics();
    const int width = metrics.horizontalAdvance(QGroupBox::title().remove(QLatin1Char('&'))) + 2 * CaptionGap;
    return QRect(CaptionIndent, 0, width, metrics.height());
}

// Qt works the margins out for its own look whenever the font or style changes.
void TGroupBox::changeEvent(QEvent* event)
{
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        UpdateMargins();
}

void TGroupBox::UpdateMargins()
{
    setContentsMargins(1, CaptionRect().height(), 1, 1);
}

void TGroupBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect caption = CaptionRect();
    // An etched line; the styles' own group box frames leave room for a caption above them.
    painter.save();
    painter.setClipRegion(QRegion(rect()) - caption);
    qDrawShadeRect(&painter, rect().adjusted(0, caption.height() / 2, 0, 0), palette(), true, 1);
    painter.restore();
    style()->drawItemText(&painter, caption.adjusted(CaptionGap, 0, -CaptionGap, 0),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, palette(), isEnabled(), title(), QPalette::WindowText);
}

TImage::TImage(QWidget* parent, const QPixmap& picture, int left, int top, int width, int height)
    : QLabel(parent)
{
    setPixmap(picture);
    setGeometry(left, top, width, height);
}

void TImage::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick)
        Application->Guard(OnClick);
    QLabel::mouseReleaseEvent(event);
}

namespace {

class ExitWatcher : public QObject
{
public:
    ExitWatcher(QWidget* control, std::function<void()> handler)
        : QObject(control)
        , ControlClass(control->metaObject())
        , Handler(std::move(handler))
    {
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A control that is being destroyed loses the focus too, but by then its
        // form is gone, and with it whatever the handler would use. Such a
        // control has already lost its own class.
        if (event->type() == QEvent::FocusOut && watched->metaObject() == ControlClass) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
                Application->Guard(Handler);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QMetaObject* ControlClass;
    std::function<void()> Handler;
};

} // namespace

void BindExit(QWidget* control, std::function<void()> handler)
{
    new ExitWatcher(control, std::move(handler));
}
