#pragma once

#include "Application.h"
#include "ModalWatcher.h"
#include "Programs.h"
#include "DebugForm.h"
#include "FakeRemoteAccess.h"
#include "ServerInfoForm.h"
#include "WW_Mainform.h"
#include "server.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

inline QByteArray ServerKeyText(const QByteArray& values)
{
    return "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\r\n" + values;
}

// A port of the test's own that the servers of one test listen at, one after the other.
inline const uint16_t SettingsPort = FreePort();

inline const QByteArray CompleteSettings = "\"Restricted\"=dword:00000001\r\n"
                                           "\"Clients\"=\"10.0.0.1,10.0.0.2\"\r\n"
                                           "\"Timer\"=dword:00000005\r\n"
                                           "\"Port\"="
    + DwordText(SettingsPort) + "\r\n";

// The server's four windows created as the program creates them, with settings
// from a hive file in a folder of their own and a fake line.
struct ServerWindows : SettingsFolder
{
    FakeRemoteAccess Lines;
    std::unique_ptr<TMainForm> Main;
    std::unique_ptr<TConfigForm> Config;
    std::unique_ptr<TInfoForm> Info;
    std::unique_ptr<TDebugWindow> Debug;
    // What the configuration dialog showed when it came up by itself at start-up.
    bool ConfigShownAtStart = false;

    explicit ServerWindows(const QByteArray& hive = {}, bool reachable = true)
        : SettingsFolder(hive, reachable)
    {
        Application->Title = QStringLiteral("Wirewatch Server");
        Main = std::make_unique<TMainForm>(Lines);
        Application->MainForm = Main.get();
        Main->FormCreate();
        Config = std::make_unique<TConfigForm>(*Main);
        {
            ModalWatcher closeStartupDialog([this](QWidget* modal) {
                ConfigShownAtStart = modal == Config.get();
                Config->SetModalResult(mrOk);
            });
            Config->FormCreate();
        }
        Info = std::make_unique<TInfoForm>(*Main);
        Debug = std::make_unique<TDebugWindow>(*Main);
    }

    ~ServerWindows()
    {
        Application->MainForm = nullptr;
        Application->ClearTerminate();
    }
};
