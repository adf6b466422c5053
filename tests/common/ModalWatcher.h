#pragma once

#include <QApplication>
#include <QDialog>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

// Runs the action once on the first modal window shown while the watcher lives,
// so a test can answer a dialog that a handler opens.
class ModalWatcher
{
public:
    // With a wanted window, waits for that one to be the modal window on top.
    explicit ModalWatcher(std::function<void(QWidget*)> action, QWidget* wanted = nullptr)
    {
        QObject::connect(&Poll, &QTimer::timeout, [this, action, wanted] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && (!wanted || modal == wanted)) {
                Poll.stop();
                action(modal);
            }
        });
        Poll.start(5);
    }

private:
    QTimer Poll;
};

// Opens the dialog modally by open, runs the action once the dialog is on the
// screen, and ends the dialog afterwards whatever the action found.
inline void WhenShownModally(QDialog* dialog, const std::function<void()>& action, const std::function<void()>& open)
{
    ModalWatcher watcher([&](QWidget*) {
        const auto end = qScopeGuard([dialog] {
            if (dialog->isVisible())
                dialog->done(QDialog::Accepted);
        });
        // A loaded machine's X server can take a while.
        if (QTest::qWaitForWindowExposed(dialog, 20000))
            action();
    }, dialog);
    open();
}
