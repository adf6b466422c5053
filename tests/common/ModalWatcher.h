#pragma once

#include <QApplication>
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
