#include "ClientWindows.h"
#include "TestApplication.h"
#include "XActions.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// The client's windows on a real X display under a real window manager
// (openbox), which draws a close button on every window whatever the program
// asks for. ctest runs it at several scales of the screen.
class TestClientDesktop : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void closeRequestActsAsTheDialogsClose_data();
    void closeRequestActsAsTheDialogsClose();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void noControlIsCut();
};

using XAction::Close;
Q_DECLARE_METATYPE(Close)

void TestClientDesktop::init()
{
    Application->AnsweredBoxes.clear();
}

void TestClientDesktop::closeRequestActsAsTheDialogsClose_data()
{
    QTest::addColumn<Close>("how");
    QTest::addColumn<QString>("portText");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<QByteArray>("storedPort");
    QTest::newRow("title bar button") << Close::TitleBarButton << "4321" << 0 << QByteArray("\"Port\"=dword:000010e1");
    QTest::newRow("Alt+F4") << Close::AltF4 << "4321" << 0 << QByteArray("\"Port\"=dword:000010e1");
    // The port box is checked as it is when the Close button is clicked.
    QTest::newRow("Alt+F4 in a wrong port text") << Close::AltF4 << "5001x" << 1
                                                 << QByteArray("\"Port\"=dword:00001389");
}

// On a first start nothing is stored until the dialog is closed: a close
// request stores what it shows, as the Close button does.
void TestClientDesktop::closeRequestActsAsTheDialogsClose()
{
    QFETCH(Close, how);
    QFETCH(QString, portText);
    QFETCH(int, boxes);
    QFETCH(QByteArray, storedPort);
    ClientWindows client;
    TConfigForm& config = *client.Config;
    Application->SetNextAnswer(mrOk);

    bool closed = false;
    WhenShownModally(&config, [&] {
        config.IPEdit->setText("127.0.0.1");
        config.PortEdit->setText(portText);
        config.PortEdit->setFocus();
        QVERIFY(XAction::RequestClose(&config, how));
        closed = QTest::qWaitFor([&] { return !config.isVisible(); }, XAction::Patience);
    }, [&] { client.Main->Configure1->trigger(); });

    QVERIFY(closed);
    QCOMPARE(Application->AnsweredBoxes.size(), boxes);
    QFile file(HivePath(client.Folder.path()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY2(stored.contains("\"Host\"=\"127.0.0.1\""), stored.constData());
    QVERIFY2(stored.contains(storedPort), stored.constData());
    client.Main->Timer1->SetEnabled(false);
}

void TestClientDesktop::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
}

// The configuration dialog's Close and the about window's OK.
void TestClientDesktop::enterPressesTheFocusedButton()
{
    QFETCH(int, key);
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n")); // no port: no attempt
    for (const auto& [form, button] : { std::pair<TForm*, QPushButton*> { client.Config.get(), client.Config->Button1 },
             std::pair<TForm*, QPushButton*> { client.Info.get(), client.Info->Button1 } }) {
        bool ended = false;
        WhenShownModally(form, [&, button = button, form = form] {
            button->setFocus();
            QTest::keyClick(button, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            ended = !form->isVisible();
        }, [form = form] { form->ShowModal(); });
        QVERIFY2(ended, qPrintable(form->windowTitle()));
    }
    client.Main->Timer1->SetEnabled(false);
}

void TestClientDesktop::noControlIsCut()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    // The longest address the label can show.
    client.Config->IPLabel->setText("IP: 255.255.255.255");
    const QString cut = CutControlsOnScreen({ client.Config.get(), client.Info.get() });
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
}

WW_OPENBOX_TEST_MAIN(TestClientDesktop)

#include "tst_clientdesktop.moc"
