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
    explicit ModalWatcher(std::function<void(QWidget*)> action)
    {
        QObject::connect(&Poll, &QTimer::timeout, [this, action] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                Poll.stop();
                action(modal);
            }
        });
        Poll.start(5);
    }

private:
    QTimer Poll;
};
