#include "NotifyIcon.h"

#include "Application.h"
#include "Form.h"
#include "NotifyIconBackend.h"

#include <QCursor>
#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <cstring>

namespace {

std::optional<TrayKind> KindOverride;

// The mouse message a click on the icon stands for; nothing for a click that
// means nothing.
std::optional<uint32_t> MouseMessageFor(
    QSystemTrayIcon::ActivationReason reason, TrayKind kind, bool desktopShowsMenu)
{
    switch (reason) {
    case QSystemTrayIcon::DoubleClick:
        return WM_LBUTTONDBLCLK;
    case QSystemTrayIcon::Trigger:
        // A StatusNotifierItem host never reports a double click, so its single
        // activation is the only way to open anything from the icon.
        if (kind == TrayKind::StatusNotifierItem)
            return WM_LBUTTONDBLCLK;
        return std::nullopt;
    case QSystemTrayIcon::Context:
        // The desktop already shows the menu it was handed; a second one would
        // open at the pointer.
        if (desktopShowsMenu)
            return std::nullopt;
        return WM_RBUTTONUP;
    default:
        return std::nullopt;
    }
}

QString TipText(const NOTIFYICONDATA& data)
{
    // The record may come without its NUL; never read past the 63 characters.
    return QString::fromLatin1(data.szTip, qsizetype(strnlen(data.szTip, sizeof data.szTip - 1)));
}

// One icon in the notification area. Its form owns it, so the icon goes with the
// form and never calls a form that is gone.
class TNotifyIcon : public QSystemTrayIcon
{
public:
    TNotifyIcon(TForm* form, uint32_t id)
        : QSystemTrayIcon(form)
        , Form(form)
        , Id(id)
    {
        connect(this, &QSystemTrayIcon::activated, this, &TNotifyIcon::Activate);
    }

    void Apply(const NOTIFYICONDATA& data)
    {
        if (data.uFlags & NIF_MESSAGE)
            CallbackMessage = data.uCallbackMessage;
        if (data.uFlags & NIF_ICON)
            setIcon(data.hIcon);
        if (data.uFlags & NIF_TIP)
            setToolTip(TipText(data));
    }

    void Remove()
    {
        Removed = true;
        hide();
        // The deletion may come from a callback of this very icon, with Qt's own
        // click handling still running on the stack.
        deleteLater();
    }

    void Activate(ActivationReason reason)
    {
        if (Removed || !CallbackMessage)
            return;
        const auto mouseMessage = MouseMessageFor(reason, CurrentTrayKind(), !DesktopMenu.isNull());
        if (!mouseMessage)
            return;
        TMessage message { *CallbackMessage, Id, intptr_t(*mouseMessage) };
        Application->Guard([&] { Form->WndProc(message); });
    }

    TForm* const Form;
    const uint32_t Id;
    std::optional<uint32_t> CallbackMessage;
    QPointer<QMenu> DesktopMenu;
    bool Removed = false;
};

TNotifyIcon* FindIcon(const TForm* form, uint32_t id)
{
    for (QSystemTrayIcon* child : form->findChildren<QSystemTrayIcon*>(Qt::FindDirectChildrenOnly)) {
        auto* icon = dynamic_cast<TNotifyIcon*>(child);
        if (icon && icon->Id == id && !icon->Removed)
            return icon;
    }
    return nullptr;
}

} // namespace

bool Shell_NotifyIcon(uint32_t message, const NOTIFYICONDATA* data)
{
    if (!data || !data->hWnd)
        return false;
    TNotifyIcon* icon = FindIcon(data->hWnd, data->uID);
    switch (message) {
    case NIM_ADD:
        if (icon)
            return false;
        icon = new TNotifyIcon(data->hWnd, data->uID);
        icon->Apply(*data);
        // Shown even without a notification area: Qt shows it once one appears.
        icon->show();
        return true;
    case NIM_MODIFY:
        if (!icon)
            return false;
        icon->Apply(*data);
        return true;
    case NIM_DELETE:
        if (!icon)
            return false;
        icon->Remove();
        return true;
    default:
        return false;
    }
}

void SetTip(NOTIFYICONDATA& data, const QString& tip)
{
    const QByteArray ansi = tip.left(qsizetype(sizeof data.szTip - 1)).toLatin1();
    std::memset(data.szTip, 0, sizeof data.szTip);
    std::memcpy(data.szTip, ansi.constData(), size_t(ansi.size()));
}

bool SetTrayMenu(TForm* form, uint32_t id, QMenu* menu)
{
    TNotifyIcon* icon = form ? FindIcon(form, id) : nullptr;
    if (!icon)
        return false;
    // Under XEmbed Qt pops an attached menu up by itself on the right button, on
    // top of the one the form pops up on WM_RBUTTONUP.
    if (CurrentTrayKind() == TrayKind::StatusNotifierItem) {
        icon->DesktopMenu = menu;
        icon->setContextMenu(menu);
    }
    return true;
}

uint32_t RegisterWindowMessage(const QString& name)
{
    constexpr uint32_t first = 0xC000;
    constexpr uint32_t last = 0xFFFF;
    static QHash<QString, uint32_t> numbers;
    if (name.isEmpty())
        return 0;
    const QString key = name.toCaseFolded();
    if (const auto found = numbers.constFind(key); found != numbers.constEnd())
        return *found;
    const uint32_t number = first + uint32_t(numbers.size());
    if (number > last)
        return 0;
    numbers.insert(key, number);
    return number;
}

QPoint GetCursorPos()
{
    return QCursor::pos();
}

TrayKind CurrentTrayKind()
{
    if (KindOverride)
        return *KindOverride;
    static const TrayKind detected = DetectTrayKind();
    return detected;
}

void OverrideTrayKind(std::optional<TrayKind> kind)
{
    KindOverride = kind;
}

QSystemTrayIcon* TrayIconOf(const TForm* form, uint32_t id)
{
    return FindIcon(form, id);
}
