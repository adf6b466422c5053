#include "Application.h"

#include "DataFiles.h"
#include "Form.h"
#include "JournalWriter.h"
#include "Shell.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QFont>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

TApplication* Application = nullptr;

namespace {

int SignalPipe[2] = { -1, -1 };
// Set once an event loop runs and will read the pipe.
volatile sig_atomic_t LoopTakesSignals = 0;
volatile sig_atomic_t SignalExitCode = 0;

// What the signal pipe carries.
constexpr char TerminateByte = 1;
constexpr char ReloadByte = 2;

void OnTerminationSignal(int)
{
    // Start-up runs no loop that could read the pipe, and a slow read of the
    // settings must not hold the signal back; nothing is unsaved yet, and the
    // instance lock of a process that has ended is taken over by the next start.
    if (!LoopTakesSignals)
        _exit(SignalExitCode);
    [[maybe_unused]] ssize_t ignored = write(SignalPipe[1], &TerminateByte, 1);
}

// Waits in the pipe until the loop runs: settings read during start-up may
// already be older than the file.
void OnReloadSignal(int)
{
    [[maybe_unused]] ssize_t ignored = write(SignalPipe[1], &ReloadByte, 1);
}

// The windows were laid out in pixels for an 8-point sans serif a little narrower
// than Linux's metric-compatible sans fonts; condensed by a few per cent, these
// fill the designed sizes as that font did.
QFont DesignFont()
{
    QFont font;
    font.setFamilies({ QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
        QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans") });
    font.setPointSize(8);
    font.setStretch(94);
    return font;
}

// A window manager can minimise a modal window, and openbox minimises the
// windows it blocks along with it. Qt passes the focus that a blocked window is
// given on to the modal window, which cannot take it while minimised: when the
// user activates or clicks one of our windows, a minimised modal window comes
// back instead.
class MinimisedModalRestorer final : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        // The X protocol's event codes, in the low seven bits of the first byte.
        constexpr uint8_t ButtonPress = 4;
        constexpr uint8_t FocusIn = 9;
        if (type == "xcb_generic_event_t") {
            const uint8_t code = static_cast<const uint8_t*>(message)[0] & 0x7f;
            if (code == ButtonPress || code == FocusIn)
                QTimer::singleShot(0, qApp, [] {
                    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isMinimized())
                        BringToFront(modal);
                });
        }
        return false;
    }
};

MinimisedModalRestorer ModalRestorer;

// Keeps a message box over the middle of its owner, or of the screen when it has
// none, while its size settles on the way to the screen.
class BoxPlacement final : public QObject
{
public:
    BoxPlacement(QWidget* box, QWidget* owner)
        : QObject(box)
        , Box(box)
        , Owner(owner)
    {
        box->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::Resize) {
            const QScreen* screen = Owner ? Owner->screen() : Box->screen();
            const QPoint centre = Owner ? Owner->frameGeometry().center()
                : screen ? screen->availableGeometry().center() : QPoint();
            QRect frame = Box->frameGeometry();
            frame.moveCenter(centre);
            Box->move(frame.topLeft());
        }
        return false;
    }

private:
    QWidget* Box;
    QPointer<QWidget> Owner;
};

QMessageBox::Icon QtIcon(BoxIcon icon)
{
    switch (icon) {
    case BoxIcon::Information:
        return QMessageBox::Information;
    case BoxIcon::Error:
        return QMessageBox::Critical;
    case BoxIcon::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

LogPriority BoxPriority(BoxIcon icon)
{
    switch (icon) {
    case BoxIcon::Error:
        return LogPriority::Error;
    case BoxIcon::Question:
        return LogPriority::Warning;
    case BoxIcon::Information:
        break;
    }
    return LogPriority::Information;
}

// What Qt says while it opens the display, held back until it is known whether
// the display could be opened.
struct HeldMessage
{
    QtMsgType Type;
    QByteArray Category;
    QString Text;
};
// Qt's threads may speak as well.
std::mutex HeldMessagesLock;
std::vector<HeldMessage> HeldMessages;
QString NoDisplayText;

// Qt ends a program whose display it cannot open with a fatal message, an abort
// and a core dump, after lines about plugins: one line and an exit code instead.
void OnMessageWhileOpeningDisplay(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        const std::lock_guard hold(HeldMessagesLock);
        HeldMessages.push_back({ type, context.category, text });
        return;
    }
    const QByteArray line = NoDisplayText.toLocal8Bit();
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
    _exit(ExitNoDisplay);
}

// A service has no display: the same forms run on Qt's offscreen platform,
// whatever the environment asks for.
std::unique_ptr<QApplication> MakeQtApplication(int& argc, char** argv, RunMode mode, const QString& noDisplayHint)
{
    if (mode == RunMode::Service)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QString display = qEnvironmentVariable("DISPLAY");
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "-display") == 0 || qstrcmp(argv[i], "--display") == 0)
            display = QString::fromLocal8Bit(argv[i + 1]);
    }
    NoDisplayText = QStringLiteral("%1: cannot open the display %2%3\n")
                        .arg(QFileInfo(QString::fromLocal8Bit(argv[0])).fileName(),
                            display.isEmpty() ? QStringLiteral("(DISPLAY is not set)") : QLatin1Char('\'') + display + QLatin1Char('\''),
                            noDisplayHint.isEmpty() ? QString() : QStringLiteral("; ") + noDisplayHint);
    const QtMessageHandler previous = qInstallMessageHandler(OnMessageWhileOpeningDisplay);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    const std::lock_guard hold(HeldMessagesLock);
    for (const HeldMessage& message : HeldMessages)
        previous(message.Type, QMessageLogContext(nullptr, 0, nullptr, message.Category.constData()), message.Text);
    HeldMessages.clear();
    return application;
}

} // namespace

TApplication::TApplication(int& argc, char** argv, RunMode mode, const QString& noDisplayHint)
    : Mode(mode)
    , QtApp(MakeQtApplication(argc, argv, mode, noDisplayHint))
{
    Application = this;
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(DesignFont());
    QtApp->installNativeEventFilter(&ModalRestorer);
    if (SignalPipe[0] >= 0)
        WatchTerminationSignals();
    if (mode == RunMode::Service)
        Journal = std::make_unique<TJournalWriter>(STDERR_FILENO);
    QObject::connect(QtApp.get(), &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager& manager) { AskMainFormBeforeLogoff(manager); });
}

TApplication::~TApplication()
{
    // Forms go before the Qt application object, last created first.
    while (!Forms.empty())
        Forms.pop_back();
    Application = nullptr;
}

void TApplication::CatchTerminationSignals()
{
    if (SignalPipe[0] >= 0
        || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, SignalPipe) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Whoever started the program may have left them blocked.
    sigset_t terminating;
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGTERM);
    sigaddset(&terminating, SIGINT);
    sigprocmask(SIG_UNBLOCK, &terminating, nullptr);
}

void TApplication::CatchReloadSignal()
{
    if (SignalPipe[0] < 0)
        return;
    struct sigaction action = {};
    action.sa_handler = OnReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    sigset_t reload;
    sigemptyset(&reload);
    sigaddset(&reload, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &reload, nullptr);
}

void TApplication::SetTerminationExitCode(int exitCode)
{
    SignalExitCode = exitCode;
}

// Once a loop runs, SIGTERM and SIGINT end the program as its own Exit command
// does: the handler only writes to the pipe, and the loop picks the byte up on
// the main thread.
void TApplication::WatchTerminationSignals()
{
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        const ssize_t count = read(SignalPipe[0], buffer, sizeof buffer);
        bool reload = false;
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] == TerminateByte) {
                Terminate();
                return;
            }
            reload = reload || buffer[i] == ReloadByte;
        }
        // Signals that came together are one reload.
        if (reload && OnReload && !TerminateRequested)
            Guard(OnReload);
    });
    QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
        [] { LoopTakesSignals = 1; }, Qt::SingleShotConnection);
}

void TApplication::AskMainFormBeforeLogoff(QSessionManager& manager)
{
    bool canClose = true;
    if (MainForm)
        Guard([&] { canClose = MainForm->CloseQuery(); });
    if (!canClose)
        manager.cancel();
}

void TApplication::RunFormCreate(TForm* form)
{
    Guard([form] { form->FormCreate(); });
}

void TApplication::Run()
{
    if (TerminateRequested)
        return;
    if (ShowMainForm && MainForm)
        MainForm->Show();
    QApplication::exec();
}

void TApplication::Terminate()
{
    TerminateRequested = true;
    // Ends every running loop, nested modal loops included.
    QCoreApplication::exit(0);
}

bool TApplication::HelpContext(int topic)
{
    const QString document = QFileInfo(HelpFile).completeBaseName() + QStringLiteral(".html");
    QUrl address = QUrl::fromLocalFile(DataFilePath(document));
    address.setFragment(QStringLiteral("topic-%1").arg(topic));
    return ShellOpen(address.toString());
}

void TApplication::SetIcon(const QIcon& icon)
{
    QApplication::setWindowIcon(icon);
}

QIcon TApplication::Icon() const
{
    return QApplication::windowIcon();
}

BoxAnswer TApplication::MessageBox(const QString& text, const QString& caption, BoxIcon icon, BoxButtons buttons)
{
    if (!PresetAnswers.empty()) {
        BoxAnswer answer = PresetAnswers.front();
        PresetAnswers.pop_front();
        AnsweredBoxes.append({ text, caption, icon, buttons });
        return answer;
    }
    if (Mode == RunMode::Service) {
        Log(BoxPriority(icon), caption + QStringLiteral(": ") + text);
        return buttons == BoxButtons::YesNo ? mrYes : mrOk;
    }
    const BoxAnswer dismissed = buttons == BoxButtons::YesNo ? mrNo : mrOk;
    if (TerminateRequested)
        return dismissed;

    QMessageBox box(QtIcon(icon), caption, text,
        buttons == BoxButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    if (buttons == BoxButtons::YesNo)
        box.setDefaultButton(QMessageBox::Yes);
    box.setWindowModality(Modality);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Centred on the window it answers, which, without a window manager to do
    // it, gets the keyboard focus back when the box closes.
    const QPointer<QWidget> focused = QApplication::focusWidget();
    const QPointer<QWidget> owner = BoxOwner();
    box.winId();
    box.windowHandle()->setTransientParent(owner ? owner->windowHandle() : &OwnWindow);
    new BoxPlacement(&box, owner);
    const int answer = box.exec();
    if (owner && owner->isVisible()) {
        owner->activateWindow();
        if (focused && focused->window() == owner)
            focused->setFocus(Qt::ActiveWindowFocusReason);
    }
    switch (answer) {
    case QMessageBox::Yes:
        return mrYes;
    case QMessageBox::No:
        return mrNo;
    case QMessageBox::Ok:
        return mrOk;
    default:
        return dismissed;
    }
}

// The window of the family the user was at: the active one, else the modal one
// on top, else the main form when it is shown. The family's own hidden window
// owns the rest. The notification-area icon is no owner: a box would block it.
QWidget* TApplication::BoxOwner() const
{
    const auto ofTheFamily = [this](const QWindow* window) {
        while (window && window != &OwnWindow)
            window = window->transientParent();
        return window == &OwnWindow;
    };
    for (QWidget* window : { QApplication::activeWindow(), QApplication::activeModalWidget(),
             static_cast<QWidget*>(MainForm) })
        if (window && window->isVisible() && !window->isMinimized() && ofTheFamily(window->windowHandle()))
            return window;
    return nullptr;
}

void TApplication::Adopt(QWidget* window)
{
    window->winId();
    window->windowHandle()->setTransientParent(&OwnWindow);
}

void TApplication::Log(LogPriority priority, const QString& text)
{
    if (Mode != RunMode::Service)
        return;
    // One line each, written whole, so that the journal sees one entry per line.
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString line = QLatin1Char('<') + QString::number(int(priority)) + QLatin1Char('>') + flat;
    Journal->WriteLine((line + QLatin1Char('\n')).toLocal8Bit());
}

void TApplication::ShowException(const std::exception& error)
{
    const auto* own = dynamic_cast<const Exception*>(&error);
    const QString text = own ? own->Message : QString::fromLocal8Bit(error.what());
    MessageBox(WithFullStop(text), Title, BoxIcon::Error, BoxButtons::Ok);
}

void TApplication::SetNextAnswer(BoxAnswer answer)
{
    PresetAnswers.push_back(answer);
}

QString WithFullStop(const QString& text)
{
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        return text + QLatin1Char('.');
    return text;
}
