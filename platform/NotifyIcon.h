#pragma once

#include <QIcon>
#include <QPoint>
#include <QString>
#include <cstdint>
#include <optional>

class QMenu;
class QSystemTrayIcon;
class TForm;

// The shell's record of one notification-area icon, in its first layout. An icon
// is named by hWnd and uID; hWnd is the form whose WndProc receives its callbacks.
// szTip holds ANSI text ending in a NUL; fill it with SetTip.
struct NOTIFYICONDATA
{
    uint32_t cbSize;
    TForm* hWnd;
    uint32_t uID;
    uint32_t uFlags;
    uint32_t uCallbackMessage;
    QIcon hIcon;
    char szTip[64];
};

// The size the first layout declares in cbSize. The shell knows only that layout
// and does not look at the field.
constexpr uint32_t NOTIFYICONDATA_V1_SIZE = 88;

// Shell messages.
constexpr uint32_t NIM_ADD = 0x0;
constexpr uint32_t NIM_MODIFY = 0x1;
constexpr uint32_t NIM_DELETE = 0x2;

// Which fields of the record count.
constexpr uint32_t NIF_MESSAGE = 0x1;
constexpr uint32_t NIF_ICON = 0x2;
constexpr uint32_t NIF_TIP = 0x4;

// The mouse messages an icon's callback carries in LParam.
constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
constexpr uint32_t WM_RBUTTONUP = 0x0205;

// Adds, changes or deletes the icon that data names. NIM_ADD shows a new icon even
// while the desktop has no notification area: it appears once one does. The icon
// lives until NIM_DELETE or until its form is destroyed. With NIF_MESSAGE, a double
// click sends the form uCallbackMessage with WParam = uID and LParam =
// WM_LBUTTONDBLCLK, a right click the same with WM_RBUTTONUP; other clicks send
// nothing. False when the shell refuses: no record or form, an icon that already
// exists (NIM_ADD) or does not (NIM_MODIFY, NIM_DELETE), or an unknown message.
bool Shell_NotifyIcon(uint32_t message, const NOTIFYICONDATA* data);

// Puts a tooltip into the record as ANSI text: cut to the 63 characters szTip
// holds, and a character ANSI cannot show becomes '?'.
void SetTip(NOTIFYICONDATA& data, const QString& tip);

// Hands the icon the popup menu that its form shows on WM_RBUTTONUP. A desktop that
// draws icon menus itself (StatusNotifierItem) shows this menu and sends no
// WM_RBUTTONUP; elsewhere the call changes nothing. False when there is no such
// icon. A null menu takes it back.
bool SetTrayMenu(TForm* form, uint32_t id, QMenu* menu);

// A message number for a name, the same for the same name (case does not count)
// for the life of the process, from 0xC000 to 0xFFFF. 0 for an empty name or when
// the range is used up.
uint32_t RegisterWindowMessage(const QString& name);

// The mouse pointer's position in screen coordinates.
QPoint GetCursorPos();

// The two ways a desktop hosts tray icons. XEmbed reports double clicks and leaves
// the menu to the program; a StatusNotifierItem host reports a left click as a
// single activation, never a double click, and shows the icon's menu itself.
enum class TrayKind { XEmbed, StatusNotifierItem };

// The kind Qt serves this process's icons with; asked once, as Qt asks once.
TrayKind CurrentTrayKind();

// Test hooks: a kind that stands in for the desktop's until reset with nullopt,
// and the Qt icon that shows (form, id), or null.
void OverrideTrayKind(std::optional<TrayKind> kind);
QSystemTrayIcon* TrayIconOf(const TForm* form, uint32_t id);
