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
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

inline QByteArray ClientKeyText(const QByteArray& values)
{
    return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n" + values;
}

inline QByteArray ServerAt(uint16_t port, const char* host = "127.0.0.1")
{
    return ClientKeyText(QByteArray("\"Host\"=\"") + host + "\"\n\"Port\"=dword:"
        + QByteArray::number(port, 16).rightJustified(8, '0') + "\n");
}

// The client's three windows created as the program creates them, with settings
// from a hive file in a folder of their own.
struct ClientWindows : SettingsFolder
{
    std::unique_ptr<TWirewatchClient> Main;
    std::unique_ptr<TConfigForm> Config;
    std::unique_ptr<TInfoForm> Info;
    bool ConfigShownAtStart = false;

    // The dialog finds servers with the browser given; one shown at start runs
    // the action, when given, before it is closed.
    explicit ClientWindows(const QByteArray& hive = {}, bool reachable = true,
        std::unique_ptr<ServiceBrowser> browser = ServiceBrowser::Create(),
        const std::function<void(TConfigForm&)>& atStart = {})
        : SettingsFolder(hive, reachable)
    {
        Application->Title = QStringLiteral("Wirewatch Client");
        Main = std::make_unique<TWirewatchClient>();
        Application->MainForm = Main.get();
        Application->Guard([this] { Main->FormCreate(); });
        Config = std::make_unique<TConfigForm>(*Main, std::move(browser));
        {
            ModalWatcher closeStartupDialog([this, atStart](QWidget* modal) {
                ConfigShownAtStart = modal == Config.get();
                if (atStart)
                    atStart(*Config);
                Config->SetModalResult(mrOk);
            });
            Config->FormCreate();
        }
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
