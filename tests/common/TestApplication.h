#pragma once

#include "Application.h"

#include <QTest>

// Runs a QtTest class under the application object, as the programs run.
#define WW_TEST_MAIN(TestClass)                                                                              \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        TApplication app(argc, argv);                                                                        \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
