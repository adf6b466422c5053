#include "Application.h"
#include "Form.h"
#include "ModalWatcher.h"
#include "XActions.h"

#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

// Message boxes on a real X display without a window manager, where nobody
// but the program places a window or gives the keyboard focus back.
class TestMessageBoxes : public QObject
{
    Q_OBJECT
private slots:
    void boxIsCentredAndGivesTheFocusBack_data();
    void boxIsCentredAndGivesTheFocusBack();
    void boxOfNoShownWindowIsCentredOnTheScreen();
};

namespace {

// A form whose button, pressed with Space, asks a question.
class TOwnerForm : public TForm
{
public:
    TOwnerForm(const QString& caption, int left, int top)
        : TForm(caption, 240, 160, FormBorder::Fixed)
    {
        move(left, top);
        Ask = MakeButton(this, "&Ask", 10, 50, 100, 25);
        Bind(Ask, &QPushButton::clicked, this, [] {
            Application->MessageBox("Question?", "Box", BoxIcon::Question, BoxButtons::YesNo);
        });
    }
    QPushButton* Ask;
};

// Answers the next message box with the pointer once it is on the screen, with
// its last button, and keeps where it was.
class BoxAnswerer
{
public:
    BoxAnswerer()
    {
        QObject::connect(&Poll, &QTimer::timeout, [this] {
            auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!shown || !shown->windowHandle()->isExposed())
                return;
            Poll.stop();
            Place = shown->frameGeometry();
            XAction::ClickAt(shown->buttons().constLast());
        });
        Poll.start(5);
    }
    QRect Place;

private:
    QTimer Poll;
};

} // namespace

void TestMessageBoxes::boxIsCentredAndGivesTheFocusBack_data()
{
    QTest::addColumn<bool>("modalOwner");
    QTest::newRow("main form") << false;
    QTest::newRow("modal form above it") << true;
}

// The box asked from a form comes up over the middle of that form; once it is
// answered, the form and its button have the keyboard focus again.
void TestMessageBoxes::boxIsCentredAndGivesTheFocusBack()
{
    QFETCH(bool, modalOwner);
    TOwnerForm main("Main", 40, 30);
    TOwnerForm dialog("Dialog", 420, 300);
    TOwnerForm& owner = modalOwner ? dialog : main;
    main.Show();
    QVERIFY(QTest::qWaitForWindowExposed(&main, XAction::Patience));

    QRect box;
    bool focusBack = false;
    const auto ask = [&] {
        owner.Ask->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(XAction::HasFocus(&owner), XAction::Patience);
        const BoxAnswerer answer;
        QVERIFY(XAction::PressKey("space"));
        QTRY_VERIFY_WITH_TIMEOUT(answer.Place.isValid() && !qobject_cast<QMessageBox*>(QApplication::activeModalWidget()), XAction::Patience);
        box = answer.Place;
        focusBack = QTest::qWaitFor(
            [&] { return QApplication::focusWidget() == owner.Ask && XAction::HasFocus(&owner); }, XAction::Patience);
    };
    if (modalOwner)
        WhenShownModally(&dialog, ask, [&] { dialog.ShowModal(); });
    else
        ask();

    const QPoint offset = box.center() - owner.frameGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QString("box at %1,%2").arg(box.x()).arg(box.y())));
    QVERIFY(focusBack);
    main.Hide();
}

// As a box of the notification-area client, which shows no window.
void TestMessageBoxes::boxOfNoShownWindowIsCentredOnTheScreen()
{
    const BoxAnswerer answer;
    Application->MessageBox("Notice.", "Box", BoxIcon::Information, BoxButtons::Ok);
    const QPoint offset = answer.Place.center() - QApplication::primaryScreen()->availableGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QString("box at %1,%2").arg(answer.Place.x()).arg(answer.Place.y())));
}

int main(int argc, char** argv)
{
    XDisplay display(XDisplay::NoTray);
    TApplication app(argc, argv);
    TestMessageBoxes test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messageboxes.moc"
