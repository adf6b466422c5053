/*
 * Drives Shell_NotifyIcon with NOTIFYICONDATA records and checks the QSystemTrayIcon behind them,
 * which TrayIconOf finds by form and id. Clicks are made by emitting the icon's activated signal;
 * they travel on to the WndProc of a RecordingForm, which keeps them for the test to inspect. How
 * a click is translated depends on the TrayKind in force, so init puts that back to XEmbed, and a
 * test that wants another kind overrides it before adding its icon.
 */
#include "Form.h"
#include "NotifyIcon.h"
#include "TestApplication.h"

#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(TrayKind)
Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

namespace {

// A form that keeps the messages its window procedure received.
class RecordingForm : public TForm
{
public:
    RecordingForm()
        : TForm(QStringLiteral("Tray test"), 100, 40, FormBorder::ToolWindow)
    {
    }

    // The message is stored before the throw, so a test that sets Failure can still check that it
    // arrived.
    void WndProc(TMessage& message) override
    {
        Received.push_back(message);
        if (!Failure.isEmpty())
            throw Exception(Failure);
    }

    std::vector<TMessage> Received;
    QString Failure;
};

// A new pixmap's pixels are undefined until fill. Each call makes an icon with its own cache key,
// which copies share, so equal keys mean the tray holds this very icon and not another of the same
// colour.
QIcon SolidIcon(Qt::GlobalColor color)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(color);
    return QIcon(pixmap);
}

// Starts from a zeroed record and stores every argument whatever flags says. A test can thus fill
// a field that its flags do not name and check that the field is ignored.
NOTIFYICONDATA Record(TForm* form, uint32_t id, uint32_t flags, const QIcon& icon, const QString& tip,
    uint32_t callbackMessage = 0)
{
    NOTIFYICONDATA data = {};
    data.cbSize = NOTIFYICONDATA_V1_SIZE;
    data.hWnd = form;
    data.uID = id;
    data.uFlags = flags;
    data.uCallbackMessage = callbackMessage;
    data.hIcon = icon;
    SetTip(data, tip);
    return data;
}

// Any picture: Qt warns about an icon shown without one.
QIcon Picture()
{
    // Built on the first call and not at program start, because a QPixmap needs the GUI
    // application to exist.
    static const QIcon picture = SolidIcon(Qt::darkGray);
    return picture;
}

} // namespace

class TestNotifyIcon : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void registerWindowMessage_data();
    void registerWindowMessage();
    void registerWindowMessageRefusesEmptyName();

    void addModifyDeleteChangeWhatShows();
    void iconsAreNamedByFormAndId();
    void refusals_data();
    void refusals();
    void tooltipIsCut_data();
    void tooltipIsCut();
    void tooltipOfRecordWithoutEnd();

    void callbacks_data();
    void callbacks();
    void noCallbackWithoutMessage();
    void menuGoesOnlyToStatusNotifierDesktop_data();
    void menuGoesOnlyToStatusNotifierDesktop();
    void errorInWindowProcedureShowsErrorBox();
    void removedIconSendsNothing();
    void destroyingFormRemovesItsIcon();

private:
    std::unique_ptr<RecordingForm> Form;
};

// Assigning the new form destroys the previous one, and its icons go with it, so tests may end
// without deleting what they added. Answered boxes belong to the application and would otherwise
// carry over into the next test.
void TestNotifyIcon::init()
{
    OverrideTrayKind(TrayKind::XEmbed);
    Form = std::make_unique<RecordingForm>();
    Application->AnsweredBoxes.clear();
}

void TestNotifyIcon::registerWindowMessage_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");
    QTest::newRow("same name") << "WirewatchIcon"
                               << "WirewatchIcon" << true;
    QTest::newRow("case does not count") << "WirewatchIcon"
                                         << "WIREWATCHicon" << true;
    QTest::newRow("other name") << "WirewatchIcon"
                                << "WirewatchIcon2" << false;
    QTest::newRow("prefix") << "WirewatchIcon"
                            << "Wirewatch" << false;
}

void TestNotifyIcon::registerWindowMessage()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    const uint32_t a = RegisterWindowMessage(first);
    const uint32_t b = RegisterWindowMessage(second);
    // Windows gives registered messages the numbers 0xC000 to 0xFFFF, so zero is free to mean
    // failure.
    for (uint32_t number : { a, b }) {
        QVERIFY(number >= 0xC000);
        QVERIFY(number <= 0xFFFF);
    }
    QCOMPARE(a == b, same);
    QCOMPARE(RegisterWindowMessage(first), a);
}

void TestNotifyIcon::registerWindowMessageRefusesEmptyName()
{
    QCOMPARE(RegisterWindowMessage(QString()), 0u);
}

void TestNotifyIcon::addModifyDeleteChangeWhatShows()
{
    const QIcon grey = SolidIcon(Qt::gray);
    const QIcon green = SolidIcon(Qt::green);

    NOTIFYICONDATA add
        = Record(Form.get(), 0, NIF_MESSAGE | NIF_ICON | NIF_TIP, grey, "No open connections", 0xC123);
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &add));
    QPointer<QSystemTrayIcon> icon = TrayIconOf(Form.get(), 0);
    QVERIFY(icon);
    QVERIFY(icon->isVisible());
    QCOMPARE(icon->icon().cacheKey(), grey.cacheKey());
    QCOMPARE(icon->toolTip(), QString("No open connections"));

    NOTIFYICONDATA open = Record(Form.get(), 0, NIF_ICON | NIF_TIP, green, "Connection open");
    QVERIFY(Shell_NotifyIcon(NIM_MODIFY, &open));
    QCOMPARE(icon->icon().cacheKey(), green.cacheKey());
    QCOMPARE(icon->toolTip(), QString("Connection open"));

    // Only the fields the flags name change.
    NOTIFYICONDATA tipOnly = Record(Form.get(), 0, NIF_TIP, grey, "");
    // The record also carries the grey icon, but its flags lack NIF_ICON: green has to stay while
    // the empty tip replaces the old one.
    QVERIFY(Shell_NotifyIcon(NIM_MODIFY, &tipOnly));
    QCOMPARE(icon->icon().cacheKey(), green.cacheKey());
    QCOMPARE(icon->toolTip(), QString());

    NOTIFYICONDATA remove = Record(Form.get(), 0, 0, QIcon(), "");
    QVERIFY(Shell_NotifyIcon(NIM_DELETE, &remove));
    QCOMPARE(TrayIconOf(Form.get(), 0), nullptr);
    // The lookup forgets the icon at once and nothing may stay visible, but the object itself may
    // live until events are processed. QTRY_VERIFY runs the event loop until the QPointer sees it
    // gone.
    QVERIFY(!icon || !icon->isVisible());
    QTRY_VERIFY(icon.isNull());

    // The same name can be added again.
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &add));
    QVERIFY(TrayIconOf(Form.get(), 0));
}

// Id 0 is used on two forms and id 1 on the first, so a lookup by id alone or by form alone would
// hit a wrong icon. Each later call must touch one icon and leave its neighbours.
void TestNotifyIcon::iconsAreNamedByFormAndId()
{
    RecordingForm other;
    NOTIFYICONDATA first = Record(Form.get(), 0, NIF_ICON | NIF_TIP, Picture(), "form 0");
    NOTIFYICONDATA second = Record(Form.get(), 1, NIF_ICON | NIF_TIP, Picture(), "form 1");
    NOTIFYICONDATA third = Record(&other, 0, NIF_ICON | NIF_TIP, Picture(), "other 0");
    for (NOTIFYICONDATA* data : { &first, &second, &third })
        QVERIFY(Shell_NotifyIcon(NIM_ADD, data));

    NOTIFYICONDATA modify = Record(Form.get(), 1, NIF_ICON | NIF_TIP, Picture(), "form 1 changed");
    QVERIFY(Shell_NotifyIcon(NIM_MODIFY, &modify));
    NOTIFYICONDATA remove = Record(Form.get(), 0, 0, QIcon(), "");
    QVERIFY(Shell_NotifyIcon(NIM_DELETE, &remove));

    QCOMPARE(TrayIconOf(Form.get(), 0), nullptr);
    QCOMPARE(TrayIconOf(Form.get(), 1)->toolTip(), QString("form 1 changed"));
    QCOMPARE(TrayIconOf(&other, 0)->toolTip(), QString("other 0"));
}

void TestNotifyIcon::refusals_data()
{
    QTest::addColumn<uint32_t>("message");
    QTest::addColumn<bool>("iconExists");
    QTest::addColumn<bool>("withForm");
    QTest::newRow("add twice") << NIM_ADD << true << true;
    QTest::newRow("modify missing") << NIM_MODIFY << false << true;
    QTest::newRow("delete missing") << NIM_DELETE << false << true;
    QTest::newRow("add without form") << NIM_ADD << false << false;
    QTest::newRow("unknown message") << uint32_t(7) << true << true;
}

void TestNotifyIcon::refusals()
{
    QFETCH(uint32_t, message);
    QFETCH(bool, iconExists);
    QFETCH(bool, withForm);
    NOTIFYICONDATA existing = Record(Form.get(), 0, NIF_ICON | NIF_TIP, Picture(), "before");
    if (iconExists)
        QVERIFY(Shell_NotifyIcon(NIM_ADD, &existing));

    NOTIFYICONDATA data = Record(withForm ? Form.get() : nullptr, 0, NIF_ICON | NIF_TIP, Picture(), "after");
    // A refused call must change nothing: an existing icon keeps the tip "before", and where there
    // was none, none appears. A null record is refused with each of the messages too.
    QVERIFY(!Shell_NotifyIcon(message, &data));
    QVERIFY(!Shell_NotifyIcon(message, nullptr));
    if (iconExists)
        QCOMPARE(TrayIconOf(Form.get(), 0)->toolTip(), QString("before"));
    else
        QCOMPARE(TrayIconOf(Form.get(), 0), nullptr);
}

// The tip field holds 63 characters and a terminating zero. Of 63 x and one y the y is dropped,
// and 200 z become 63. Latin-1 letters are kept, while each of the five Cyrillic letters turns
// into a question mark.
void TestNotifyIcon::tooltipIsCut_data()
{
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QString>("shown");
    const QString sixtyThree(63, 'x');
    QTest::newRow("short") << "Connection closed"
                           << "Connection closed";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("63 characters") << sixtyThree << sixtyThree;
    QTest::newRow("64 characters") << sixtyThree + "y" << sixtyThree;
    QTest::newRow("long") << QString(200, 'z') << QString(63, 'z');
    QTest::newRow("Latin-1 kept") << QString::fromUtf8("Verbindung geöffnet")
                                  << QString::fromUtf8("Verbindung geöffnet");
    QTest::newRow("beyond ANSI") << QString::fromUtf8("Линия") << "?????";
}

void TestNotifyIcon::tooltipIsCut()
{
    QFETCH(QString, tip);
    QFETCH(QString, shown);
    NOTIFYICONDATA data = Record(Form.get(), 0, NIF_ICON | NIF_TIP, Picture(), tip);
    QCOMPARE(data.szTip[63], '\0');
    QCOMPARE(QString::fromLatin1(data.szTip), shown);
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &data));
    QCOMPARE(TrayIconOf(Form.get(), 0)->toolTip(), shown);
}

void TestNotifyIcon::tooltipOfRecordWithoutEnd()
{
    NOTIFYICONDATA data = Record(Form.get(), 0, NIF_ICON | NIF_TIP, Picture(), "");
    // Overwrites the terminating zero that SetTip left. Shell_NotifyIcon has to stop by itself
    // after 63 letters and not read on past the field.
    std::memset(data.szTip, 'a', sizeof data.szTip);
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &data));
    QCOMPARE(TrayIconOf(Form.get(), 0)->toolTip(), QString(63, 'a'));
}

// The same reason is translated differently by kind. XEmbed reports a real DoubleClick and ignores
// Trigger; with StatusNotifierItem, Trigger is the activation and arrives as WM_LBUTTONDBLCLK.
// Context becomes WM_RBUTTONUP, except on a StatusNotifierItem desktop that was given a menu,
// which shows it without telling the form.
void TestNotifyIcon::callbacks_data()
{
    using Reason = QSystemTrayIcon::ActivationReason;
    QTest::addColumn<TrayKind>("kind");
    QTest::addColumn<bool>("withMenu");
    QTest::addColumn<Reason>("reason");
    QTest::addColumn<int>("mouseMessage"); // 0: nothing arrives

    const auto xembed = TrayKind::XEmbed;
    QTest::newRow("XEmbed double click") << xembed << false << Reason::DoubleClick << int(WM_LBUTTONDBLCLK);
    QTest::newRow("XEmbed right click") << xembed << false << Reason::Context << int(WM_RBUTTONUP);
    QTest::newRow("XEmbed right click, menu offered")
        << xembed << true << Reason::Context << int(WM_RBUTTONUP);
    QTest::newRow("XEmbed single click") << xembed << false << Reason::Trigger << 0;
    QTest::newRow("XEmbed middle click") << xembed << false << Reason::MiddleClick << 0;
    QTest::newRow("XEmbed unknown") << xembed << false << Reason::Unknown << 0;

    const auto sni = TrayKind::StatusNotifierItem;
    QTest::newRow("SNI activation") << sni << true << Reason::Trigger << int(WM_LBUTTONDBLCLK);
    QTest::newRow("SNI activation, no menu") << sni << false << Reason::Trigger << int(WM_LBUTTONDBLCLK);
    QTest::newRow("SNI context, menu shown by desktop") << sni << true << Reason::Context << 0;
    QTest::newRow("SNI context, no menu") << sni << false << Reason::Context << int(WM_RBUTTONUP);
    QTest::newRow("SNI secondary activation") << sni << true << Reason::MiddleClick << 0;
    QTest::newRow("SNI unknown") << sni << true << Reason::Unknown << 0;
}

void TestNotifyIcon::callbacks()
{
    QFETCH(TrayKind, kind);
    QFETCH(bool, withMenu);
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(int, mouseMessage);
    OverrideTrayKind(kind);
    const uint32_t callback = RegisterWindowMessage("TrayTestIcon");
    NOTIFYICONDATA data = Record(Form.get(), 3, NIF_MESSAGE | NIF_ICON | NIF_TIP, Picture(), "tip", callback);
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &data));
    QMenu menu(Form.get());
    if (withMenu)
        QVERIFY(SetTrayMenu(Form.get(), 3, &menu));

    // The event loop does not run between this and the checks, so the message has to reach WndProc
    // before the emit returns.
    emit TrayIconOf(Form.get(), 3)->activated(reason);

    if (!mouseMessage) {
        QVERIFY(Form->Received.empty());
        return;
    }
    QCOMPARE(Form->Received.size(), size_t(1));
    const TMessage& received = Form->Received.front();
    QCOMPARE(received.Msg, callback);
    QCOMPARE(received.WParam, uintptr_t(3));
    QCOMPARE(received.LParam, intptr_t(mouseMessage));
}

void TestNotifyIcon::noCallbackWithoutMessage()
{
    // The record holds 0xC555, but its flags lack NIF_MESSAGE, so the number is not taken up and
    // the double click goes nowhere.
    NOTIFYICONDATA data = Record(Form.get(), 0, NIF_ICON | NIF_ICON | NIF_TIP, Picture(), "tip", 0xC555);
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &data));
    emit TrayIconOf(Form.get(), 0)->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(Form->Received.empty());

    NOTIFYICONDATA message = Record(Form.get(), 0, NIF_MESSAGE, QIcon(), "", 0xC556);
    QVERIFY(Shell_NotifyIcon(NIM_MODIFY, &message));
    emit TrayIconOf(Form.get(), 0)->activated(QSystemTrayIcon::DoubleClick);
    QCOMPARE(Form->Received.size(), size_t(1));
    QCOMPARE(Form->Received.front().Msg, 0xC556u);
}

void TestNotifyIcon::menuGoesOnlyToStatusNotifierDesktop_data()
{
    QTest::addColumn<TrayKind>("kind");
    QTest::addColumn<bool>("attached");
    QTest::newRow("XEmbed") << TrayKind::XEmbed << false;
    QTest::newRow("StatusNotifierItem") << TrayKind::StatusNotifierItem << true;
}

void TestNotifyIcon::menuGoesOnlyToStatusNotifierDesktop()
{
    QFETCH(TrayKind, kind);
    QFETCH(bool, attached);
    OverrideTrayKind(kind);
    QMenu menu(Form.get());
    QVERIFY(!SetTrayMenu(Form.get(), 0, &menu));
    NOTIFYICONDATA data = Record(Form.get(), 0, NIF_ICON | NIF_TIP, Picture(), "tip");
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &data));

    // The call succeeds with XEmbed as well, although the QSystemTrayIcon gets no menu there:
    // false means that no icon has this form and id, as above. Null takes the menu away again.
    QVERIFY(SetTrayMenu(Form.get(), 0, &menu));
    QCOMPARE(TrayIconOf(Form.get(), 0)->contextMenu(), attached ? &menu : nullptr);
    QVERIFY(SetTrayMenu(Form.get(), 0, nullptr));
    QCOMPARE(TrayIconOf(Form.get(), 0)->contextMenu(), nullptr);
}

// An exception thrown by WndProc must not escape through the emit. It ends in an error box with
// the application's title as caption and a full stop added to the text.
void TestNotifyIcon::errorInWindowProcedureShowsErrorBox()
{
    Application->Title = QStringLiteral("Tray test");
    Form->Failure = QStringLiteral("The tray handler failed");
    NOTIFYICONDATA data = Record(Form.get(), 0, NIF_MESSAGE | NIF_ICON, Picture(), "", 0xC777);
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &data));
    // Has to come before the emit, because the box is opened and answered while the signal is
    // being handled.
    Application->SetNextAnswer(mrOk);

    emit TrayIconOf(Form.get(), 0)->activated(QSystemTrayIcon::DoubleClick);

    QCOMPARE(Form->Received.size(), size_t(1));
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    const MessageBoxRecord& box = Application->AnsweredBoxes.front();
    QCOMPARE(box.Text, QString("The tray handler failed."));
    QCOMPARE(box.Caption, QString("Tray test"));
    QCOMPARE(box.Icon, BoxIcon::Error);
}

void TestNotifyIcon::removedIconSendsNothing()
{
    NOTIFYICONDATA data = Record(Form.get(), 0, NIF_MESSAGE | NIF_ICON, Picture(), "", 0xC888);
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &data));
    // The emit below goes through this pointer, so the test relies on the object outliving
    // NIM_DELETE until events are processed.
    QPointer<QSystemTrayIcon> icon = TrayIconOf(Form.get(), 0);
    QVERIFY(Shell_NotifyIcon(NIM_DELETE, &data));
    // A click already on its way when the icon went.
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(Form->Received.empty());
}

void TestNotifyIcon::destroyingFormRemovesItsIcon()
{
    NOTIFYICONDATA data = Record(Form.get(), 0, NIF_MESSAGE | NIF_ICON | NIF_TIP, Picture(), "tip", 0xC999);
    QVERIFY(Shell_NotifyIcon(NIM_ADD, &data));
    QPointer<QSystemTrayIcon> icon = TrayIconOf(Form.get(), 0);
    QVERIFY(icon);
    Form.reset();
    // There is no waiting here, unlike after NIM_DELETE: the icon has to be gone when the form's
    // destructor returns.
    QVERIFY(icon.isNull());
}

WW_TEST_MAIN(TestNotifyIcon)
#include "tst_notifyicon.moc"
