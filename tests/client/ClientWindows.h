#pragma once

#include "Application.h"
#include "ModalWatcher.h"
#include "Programs.h"
#include "ClientSocket.h"
#include "Clientinfoform.h"
#include "Clientstart.h"
#include "Main.h"
#include "NotifyIcon.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>

inline QByteArray ClientKeyText(const QByteArray& values)
{
    return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n" + values;
}

inline QByteArray ServerAt(uint16_t port, const char* host = "127.0.0.1")
{
    return ClientKeyText(QByteArray("\"Host\"=\"") + host + "\"\n\"Port\"=dword:"
        + QByteArray::number(port, 16).rightJustified(8, '0') + "\n");
}

// Closes whatever window is modal on top, as its own button does.
inline void CloseTopModal()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal))
        box->buttons().first()->click();
    else if (auto* form = qobject_cast<TForm*>(modal))
        form->SetModalResult(mrOk);
}

// The client's three windows created as the program creates them, with settings
// from a hive file in a folder of their own. Each window start-up shows is
// closed; a test may act first while the first one is open, when the later
// forms do not exist yet.
struct ClientWindows : SettingsFolder
{
    std::unique_ptr<TWirewatchClient> Main;
    std::unique_ptr<TConfigForm> Config;
    std::unique_ptr<TInfoForm> Info;
    bool ConfigShownAtStart = false;

    using StartupAction = std::function<void(ClientWindows& starting, QWidget* shown)>;

    // An action for the settings dialog when start-up shows it first.
    static StartupAction AtStartDialog(std::function<void(TConfigForm&)> action)
    {
        return [action](ClientWindows& starting, QWidget* shown) {
            if (starting.Config && shown == starting.Config.get())
                action(*starting.Config);
        };
    }

    // The dialog finds servers with the browser given.
    explicit ClientWindows(const QByteArray& hive = {}, bool reachable = true, StartupAction whileShown = {},
        std::unique_ptr<ServiceBrowser> browser = ServiceBrowser::Create())
        : SettingsFolder(hive, reachable)
    {
        bool acting = false;
        QTimer startupWindows;
        QObject::connect(&startupWindows, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || acting)
                return;
            ConfigShownAtStart = ConfigShownAtStart || (Config && modal == Config.get());
            if (whileShown) {
                acting = true;
                std::exchange(whileShown, nullptr)(*this, modal);
                acting = false;
            }
            if (QApplication::activeModalWidget() == modal)
                CloseTopModal();
        });
        startupWindows.start(5);

        Application->Title = QStringLiteral("Wirewatch Client");
        Main = std::make_unique<TWirewatchClient>();
        Application->MainForm = Main.get();
        Application->Guard([this] { Main->FormCreate(); });
        Config = std::make_unique<TConfigForm>(*Main, std::move(browser));
        Config->FormCreate();
        Info = std::make_unique<TInfoForm>(*Main);
    }

    ~ClientWindows()
    {
        Application->MainForm = nullptr;
        Application->ClearTerminate();
    }

    QSystemTrayIcon* Tray() const { return TrayIconOf(Main.get(), 0); }
    QString Tip() const { return Tray() ? Tray()->toolTip() : QString(); }
};
