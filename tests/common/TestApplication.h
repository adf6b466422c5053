#pragma once

#include "Application.h"

#include <QMessageBox>
#include <QTest>
#include <QTimer>

// While true, a test answers the message boxes that come up itself, as a user
// would, so that events can happen while a box is open.
inline bool BoxesAnsweredByHand = false;

// A message box that no test answered in advance would wait for a user for ever:
// end the run at once, naming the box.
inline void FailOnUnansweredBoxes()
{
    auto* watch = new QTimer(qApp);
    QObject::connect(watch, &QTimer::timeout, [] {
        if (BoxesAnsweredByHand)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            qFatal("unanswered message box \"%s\": %s", qPrintable(box->windowTitle()), qPrintable(box->text()));
    });
    watch->start(50);
}

// Runs a QtTest class under the application object, as the programs run.
#define WW_TEST_MAIN(TestClass)                                                                              \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        TApplication app(argc, argv);                                                                        \
        FailOnUnansweredBoxes();                                                                             \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
