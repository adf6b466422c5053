/*
 * Checks the two places where the client's windows hand a URL to the desktop: a picture in the
 * about window and F1 in the settings dialog. Each test registers a recorder as Qt's handler for
 * the URL scheme concerned, then runs the dialog modally while a watcher plays the user from
 * inside it. The handler is global to the process, so it is taken back before the recorded URLs
 * are compared.
 */
#include "ClientWindows.h"
#include "TestApplication.h"
#include "UrlRecorder.h"

#include "Controls.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QUrl>

// The about window and the settings dialog's help, as far as they reach the desktop.
class TestClientInfo : public QObject
{
    Q_OBJECT
private slots:
    void aboutShowsTheDesignAndOpensTheSite();
    void helpKeyOpensTheSettingsTopic_data();
    void helpKeyOpensTheSettingsTopic();
};

void TestClientInfo::aboutShowsTheDesignAndOpensTheSite()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    TInfoForm& info = *client.Info;
    QCOMPARE(info.Label1->text(), QString("Version 1.0"));
    QCOMPARE(info.Button1->text(), QString("OK"));
    QCOMPARE(info.Image1->pixmap().size(), QSize(165, 85));
    QCOMPARE(info.Image2->pixmap().size(), QSize(165, 37));
    QVERIFY(info.Image2->toolTip().isEmpty());

    UrlRecorder browser;
    const QString scheme = QUrl(QStringLiteral(WIREWATCH_HOMEPAGE)).scheme();
    QDesktopServices::setUrlHandler(scheme, &browser, "open");
    // ShowModal blocks until the dialog ends, so the clicks must come from the watcher. OK is
    // clicked last because it ends the dialog, with mrOk.
    ModalWatcher click([&](QWidget*) {
        QTest::mouseClick(info.Image2, Qt::LeftButton);
        info.Button1->click();
    }, &info);
    QCOMPARE(info.ShowModal(), int(mrOk));
    QDesktopServices::unsetUrlHandler(scheme);
    QCOMPARE(browser.Opened, QList<QUrl> { QUrl(WIREWATCH_HOMEPAGE) });
}

// Each row: the control that has the focus when F1 is pressed in the open dialog.
void TestClientInfo::helpKeyOpensTheSettingsTopic_data()
{
    QTest::addColumn<QString>("focused");
    QTest::newRow("the dialog") << QString();
    QTest::newRow("IP box") << "IPEdit";
    QTest::newRow("port box") << "PortEdit";
    QTest::newRow("Close button") << "Button1";
}

void TestClientInfo::helpKeyOpensTheSettingsTopic()
{
    QFETCH(QString, focused);
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    TConfigForm& config = *client.Config;
    const QMap<QString, QWidget*> controls { { "IPEdit", config.IPEdit }, { "PortEdit", config.PortEdit },
        { "Button1", config.Button1 } };
    Application->HelpFile = "Wirewatch.hlp";
    UrlRecorder desktop;
    QDesktopServices::setUrlHandler("file", &desktop, "open");
    ModalWatcher pressF1([&](QWidget*) {
        // The empty name of the first row is not in the map, so value() falls back to the dialog
        // itself and no focus is moved.
        QWidget* target = controls.value(focused, &config);
        if (target != &config) {
            target->setFocus();
            QTRY_COMPARE(QApplication::focusWidget(), target);
        }
        QTest::keyClick(target, Qt::Key_F1);
        config.SetModalResult(mrOk);
    }, &config);
    config.ShowModal();
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(desktop.Opened.size(), 1);
    QCOMPARE(desktop.Opened[0].fileName(), QString("Wirewatch.html"));
    // The topic is the same whichever control had the focus, and the .hlp name set above comes
    // back as an .html file.
    QCOMPARE(desktop.Opened[0].fragment(), QString("topic-50"));
}

WW_TEST_MAIN(TestClientInfo)
#include "tst_clientinfo.moc"
