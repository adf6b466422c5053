#pragma once

#include "Exception.h"

#include <QApplication>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <QWindow>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class TForm;
class TJournalWriter;

enum class BoxIcon { Information, Error, Question };
enum class BoxButtons { Ok, YesNo };

// How the program presents itself: in windows, or as a system service without a
// display, which tells on standard error what a person would have seen.
enum class RunMode { Windowed, Service };

// Priorities of the lines a service writes, in the syslog prefix the journal reads.
enum class LogPriority { Error = 3, Warning = 4, Information = 6 };

// The exit code of a windowed program whose display cannot be opened: sysexits'
// EX_UNAVAILABLE.
constexpr int ExitNoDisplay = 69;

// The button that closed a message box, with the numbers the class library uses.
enum BoxAnswer { mrNone = 0, mrOk = 1, mrYes = 6, mrNo = 7 };

struct MessageBoxRecord
{
    QString Text;
    QString Caption;
    BoxIcon Icon;
    BoxButtons Buttons;
};

// The application object: title, help file, the forms in their order of creation,
// the message loop, message boxes and the standard error box. Exactly one exists,
// reachable through Application.
class TApplication : public QObject
{
    Q_OBJECT
public:
    // A display that cannot be opened ends the program with ExitNoDisplay and
    // one line on standard error, which ends with the hint when one is given.
    TApplication(int& argc, char** argv, RunMode mode = RunMode::Windowed, const QString& noDisplayHint = {});
    ~TApplication() override;

    // Called early in a program's entry: from here on SIGTERM and SIGINT end
    // the program with exit code 0, at once during start-up and through the
    // event loop once one runs.
    static void CatchTerminationSignals();
    // The exit code of a signal that comes while no loop of the application
    // object runs, for programs that run without one.
    static void SetTerminationExitCode(int exitCode);
    // For a service, called as early: from here on SIGHUP runs OnReload through
    // the handler guard once the event loop runs, instead of ending the program.
    static void CatchReloadSignal();
    std::function<void()> OnReload;

    const RunMode Mode;

    // As a service: one line on standard error, "<priority>text", written without
    // waiting for the reader; in windows the person sees it on screen already, so
    // nothing is written.
    void Log(LogPriority priority, const QString& text);

    QString Title;
    QString HelpFile;

    // Creates a form and runs its FormCreate through the handler guard, so an error
    // there ends that handler and start-up goes on. The first form created is the
    // main form. The application owns every form and destroys them in reverse order.
    template <class Form, class... Args>
    Form* CreateForm(Args&&... args)
    {
        auto form = std::make_unique<Form>(std::forward<Args>(args)...);
        Form* raw = form.get();
        Forms.push_back(std::move(form));
        if (!MainForm)
            MainForm = raw;
        RunFormCreate(raw);
        return raw;
    }
    TForm* MainForm = nullptr;

    // Shows the main form unless ShowMainForm is off, then dispatches events until
    // Terminate. Returns at once when Terminate came first.
    void Run();
    void Terminate();
    bool Terminated() const { return TerminateRequested; }
    // Tests reuse one application object across cases, some of which terminate it.
    void ClearTerminate() { TerminateRequested = false; }
    bool ShowMainForm = true;

    // Asks the desktop to show a topic of the help file. The help file is an HTML
    // document of the same base name among the program's data files, its topics
    // anchors named "topic-N". False when the desktop could not open it.
    bool HelpContext(int topic);

    // The taskbar icon; windows without an icon of their own show it.
    void SetIcon(const QIcon& icon);
    QIcon Icon() const;

    // Every form and message box belongs to the application's own window, which
    // is never shown, and is modal to that family only: a modal one keeps input
    // from the others, while the notification-area icon, which belongs to the
    // desktop, keeps answering clicks.
    void Adopt(QWidget* window);
    static constexpr Qt::WindowModality Modality = Qt::WindowModal;

    // A modal message box that stays on top; returns the button pressed. As a
    // service, the caption and text go to the log and the default button is
    // taken at once.
    BoxAnswer MessageBox(const QString& text, const QString& caption, BoxIcon icon, BoxButtons buttons);

    // The standard error box: the error's text, with a full stop appended when its
    // last character sorts after the full stop, the title as caption, an error icon.
    void ShowException(const std::exception& error);

    // Tests answer message boxes in advance: a preset answer closes the next box
    // without showing it, and the box is recorded in AnsweredBoxes.
    void SetNextAnswer(BoxAnswer answer);
    QList<MessageBoxRecord> AnsweredBoxes;

    // Runs an event handler; what it throws never reaches Qt but the error box.
    template <class Handler>
    void Guard(Handler&& handler)
    {
        try {
            handler();
        } catch (const std::exception& error) {
            ShowException(error);
        } catch (...) {
            ShowException(Exception(QStringLiteral("Unknown error")));
        }
    }

private:
    void RunFormCreate(TForm* form);
    QWidget* BoxOwner() const;
    void WatchTerminationSignals();
    void AskMainFormBeforeLogoff(class QSessionManager& manager);

    std::unique_ptr<QApplication> QtApp;
    std::unique_ptr<TJournalWriter> Journal;
    QWindow OwnWindow;
    std::vector<std::unique_ptr<TForm>> Forms;
    std::deque<BoxAnswer> PresetAnswers;
    bool TerminateRequested = false;
};

extern TApplication* Application;

// The handler guard for pieces that also serve the client's command-line modes,
// which run on QCoreApplication without the application object: there an error
// that escapes a handler is written to standard error, and the program goes on.
template <class Handler>
void RunGuarded(Handler&& handler)
{
    if (Application) {
        Application->Guard(std::forward<Handler>(handler));
        return;
    }
    try {
        handler();
    } catch (const std::exception& error) {
        qWarning("%s", error.what());
    }
}

// Connects a Qt signal to a handler that runs through the handler guard.
template <class Sender, class Signal, class Handler>
void Bind(Sender* sender, Signal signal, QObject* context, Handler handler)
{
    QObject::connect(sender, signal, context, [handler](auto&&...) { Application->Guard(handler); });
}

// The standard error box's rule: a full stop is appended when the text's last
// character sorts after the full stop.
QString WithFullStop(const QString& text);
