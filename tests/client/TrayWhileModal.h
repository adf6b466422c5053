#pragma once

#include "ClientWindows.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <functional>
#include <optional>

// The tray icon's answer while a window is modal, the same under either kind of
// notification area; only the way the desktop reaches the icon differs.

enum class ModalWindow { About, Settings, Box };
Q_DECLARE_METATYPE(ModalWindow)

// How the desktop reaches the icon: it chooses an item from the icon's menu, and
// it activates the icon (a double click, or the host's own activation). Each
// fails the test with its reason when it cannot.
struct TrayDesktop
{
    std::function<void(QAction* item)> Choose;
    std::function<void()> Activate;
};

// Each row: the window that is modal, and the window that the menu item chosen
// brings up on top. The activation then opens the settings dialog over any
// other window.
inline void AddModalWindowRows()
{
    QTest::addColumn<ModalWindow>("open");
    QTest::addColumn<ModalWindow>("chosen");
    QTest::newRow("about window") << ModalWindow::About << ModalWindow::Settings;
    QTest::newRow("settings dialog") << ModalWindow::Settings << ModalWindow::About;
    QTest::newRow("message box") << ModalWindow::Box << ModalWindow::Settings;
}

inline void CheckIconAnswersWhileModal(ClientWindows& client, ModalWindow open, ModalWindow chosen,
    const TrayDesktop& desktop)
{
    TForm* const chosenForm = chosen == ModalWindow::About ? static_cast<TForm*>(client.Info.get()) : client.Config.get();
    QAction* const item = chosen == ModalWindow::About ? client.Main->Whatisthis1 : client.Main->Configure1;

    bool chosenShown = false;
    bool settingsShown = false;
    ModalWatcher reachTheIcon([&](QWidget* modal) {
        const auto closeIt = qScopeGuard([modal] {
            if (QApplication::activeModalWidget() == modal)
                CloseTopModal();
        });
        {
            ModalWatcher chosenOnTop([&](QWidget*) {
                chosenShown = true;
                chosenForm->SetModalResult(mrOk);
            }, chosenForm);
            desktop.Choose(item);
            if (QTest::currentTestFailed())
                return;
            QTRY_VERIFY(chosenShown);
        }
        std::optional<ModalWatcher> settingsOnTop;
        if (open != ModalWindow::Settings)
            settingsOnTop.emplace([&](QWidget*) {
                settingsShown = true;
                client.Config->SetModalResult(mrOk);
            }, client.Config.get());
        desktop.Activate();
        if (QTest::currentTestFailed())
            return;
        if (open != ModalWindow::Settings)
            QTRY_VERIFY(settingsShown);
    });
    switch (open) {
    case ModalWindow::About:
        client.Main->Whatisthis1->trigger();
        break;
    case ModalWindow::Settings:
        client.Main->Configure1->trigger();
        break;
    case ModalWindow::Box:
        Application->MessageBox("Server quit connection.", "Disconnected", BoxIcon::Error, BoxButtons::Ok);
        break;
    }
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(chosenShown, "the item chosen from the menu opens its window");
    QCOMPARE(settingsShown, open != ModalWindow::Settings);
}

// Each row: settings with which start-up shows a window before the later forms
// exist.
inline void AddStartupRows()
{
    QTest::addColumn<QByteArray>("hive");
    // A port without a host: the attempt fails at once, and its boxes come
    // before the settings dialog and the about window exist.
    QTest::newRow("box, no other window yet") << ClientKeyText("\"Port\"=dword:00001389\n");
    // No settings yet: the settings dialog comes before the about window exists.
    QTest::newRow("settings dialog, no about window yet") << QByteArray();
}

// While start-up shows its first window, the icon reaches the main form: the
// menu's items and the activation open neither a window that does not exist yet
// nor a second settings dialog. The desktop is made for the client being
// started.
inline void CheckIconAnswersDuringStartup(
    const QByteArray& hive, const std::function<TrayDesktop(ClientWindows& starting)>& desktopOf)
{
    bool answered = false;
    ClientWindows client(hive, true, [&](ClientWindows& starting, QWidget* shown) {
        const TrayDesktop desktop = desktopOf(starting);
        for (QAction* item : { starting.Main->Whatisthis1, starting.Main->Configure1 }) {
            QSignalSpy chosen(item, &QAction::triggered);
            desktop.Choose(item);
            if (QTest::currentTestFailed())
                return;
            QTRY_COMPARE(chosen.size(), 1);
            QCOMPARE(QApplication::activeModalWidget(), shown);
        }
        QSignalSpy activations(starting.Tray(), &QSystemTrayIcon::activated);
        desktop.Activate();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(!activations.isEmpty());
        QCOMPARE(QApplication::activeModalWidget(), shown);
        answered = true;
    });
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(answered, "start-up showed a window");
}
