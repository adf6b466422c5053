#pragma once

#include "Form.h"
#include "TestApplication.h"
#include "XDisplay.h"

#include <QGroupBox>
#include <QLabel>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTest>
#include <QWidget>
#include <initializer_list>

// What a user does on an XDisplay, sent through the X server as the pointer,
// the keyboard and the window manager send it.
namespace XAction {

// How long a test waits for the window manager and the X server, which a
// loaded machine slows down.
constexpr int Patience = 20000;

inline QString Id(QWidget* window)
{
    return QString::number(window->winId());
}

// Whether the X server gives the window the keyboard focus.
inline bool HasFocus(QWidget* window)
{
    QProcess xdotool;
    xdotool.start("xdotool", { "getwindowfocus" });
    return xdotool.waitForFinished() && xdotool.readAllStandardOutput().trimmed() == Id(window).toLatin1();
}

enum class Close { TitleBarButton, AltF4 };

// The title bar's close button reaches the window manager as the request
// wmctrl sends; Alt+F4 is a key of the window manager, pressed while the
// window has the focus.
inline bool RequestClose(QWidget* window, Close how)
{
    if (how == Close::TitleBarButton)
        return XDisplay::Run("wmctrl", { "-i", "-c", Id(window) });
    // The key goes to whichever window has the focus. A key the window manager
    // misses on a busy machine is pressed again, as a user would.
    if (!XDisplay::Run("xdotool", { "windowactivate", "--sync", Id(window) }))
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!QTest::qWaitFor([window] { return HasFocus(window); }, Patience)
            || !XDisplay::Run("xdotool", { "key", "alt+F4" }))
            return false;
        if (QTest::qWaitFor([window] { return !window->isVisible(); }, 2000))
            return true;
    }
    return false;
}

inline bool Minimise(QWidget* window)
{
    return XDisplay::Run("xdotool", { "windowminimize", "--sync", Id(window) });
}

// As a click on the window's taskbar button does.
inline bool Activate(QWidget* window)
{
    return XDisplay::Run("xdotool", { "windowactivate", Id(window) });
}

// A left click in the middle of a control, or of a part of it.
inline bool ClickAt(QWidget* control, QRect part = {})
{
    const QPoint centre = control->mapToGlobal((part.isNull() ? control->rect() : part).center());
    return XDisplay::Run("xdotool", { "mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1" });
}

// A key, such as "space", pressed on the window that has the focus.
inline bool PressKey(const QString& key)
{
    return XDisplay::Run("xdotool", { "key", key });
}

} // namespace XAction

// The controls of a form that a frame or the window's edge cuts: each control
// must lie inside its form, each control in a group box inside the room below
// the box's caption and within its frame; a caption must fit its box and a
// label's text the label. Lines of "control: its place, the room".
inline QStringList CutControls(QWidget* form)
{
    QStringList cut;
    const auto describe = [](const QRect& r) {
        return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    const auto check = [&](QWidget* control, const QRect& room) {
        if (!room.contains(control->geometry()))
            cut.append(QString("%1 \"%2\": %3 outside %4")
                           .arg(control->metaObject()->className(), control->property("text").toString(),
                               describe(control->geometry()), describe(room)));
    };
    QList<QWidget*> parents { form };
    while (!parents.isEmpty()) {
        QWidget* parent = parents.takeFirst();
        auto* box = qobject_cast<QGroupBox*>(parent);
        if (box) {
            const QString caption = box->title().remove('&');
            if (box->fontMetrics().horizontalAdvance(caption) > box->contentsRect().width())
                cut.append(QString("caption \"%1\" wider than its box").arg(caption));
        }
        for (QWidget* control : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (control->isWindow())
                continue;
            check(control, box ? box->contentsRect() : parent->rect());
            if (auto* label = qobject_cast<QLabel*>(control); label && label->sizeHint().width() > label->width())
                cut.append(QString("label \"%1\" wider than its place").arg(label->text()));
            // Group boxes and plain panels hold controls of the design; other
            // controls' children are their own parts.
            if (qobject_cast<QGroupBox*>(control) || control->metaObject() == &QWidget::staticMetaObject)
                parents.append(control);
        }
    }
    return cut;
}

// What the frames and window edges of the forms cut, each shown on the screen
// in turn: empty when nothing is.
inline QString CutControlsOnScreen(std::initializer_list<TForm*> forms)
{
    QStringList cut;
    for (TForm* form : forms) {
        form->Show();
        if (!QTest::qWaitForWindowExposed(form, XAction::Patience))
            cut.append(form->windowTitle() + ": never shown");
        for (const QString& line : CutControls(form))
            cut.append(form->windowTitle() + ": " + line);
        form->Hide();
    }
    return cut.join("; ");
}

// Runs a QtTest class under the application object on a display of its own with
// openbox, on a screen of 1280 x 1024.
#define WW_OPENBOX_TEST_MAIN(TestClass)                                                                      \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        XDisplay display(XDisplay::NoTray, XDisplay::Openbox, "1280x1024");                                  \
        TApplication app(argc, argv);                                                                        \
        FailOnUnansweredBoxes();                                                                             \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
