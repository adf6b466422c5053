/*
 * Checks the server's info window: its texts and pictures, that the memo fits without wrapping or
 * scrolling, and that clicks on the second picture open the homepage. Each test builds its own
 * ServerWindows. The click test diverts the desktop's URL handling to a recorder and drives the
 * dialog from a watcher while ShowModal blocks.
 */
#include "ServerWindows.h"
#include "TestApplication.h"
#include "UrlRecorder.h"

#include "Controls.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QUrl>

class TestInfoForm : public QObject
{
    Q_OBJECT
private slots:
    void showsTheDesignedContent();
    void everyLineOfTheTextIsVisible();
    void logoAsksTheDesktopEachTime();
};

void TestInfoForm::showsTheDesignedContent()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TInfoForm& info = *server.Info;
    QCOMPARE(info.windowTitle(), QString("Info"));
    QCOMPARE(info.Label1->text(), QString("Version 1.0"));
    // A picture that failed to load would be a null pixmap of size 0 by 0 and fail here.
    QCOMPARE(info.Image1->pixmap().size(), QSize(165, 85));
    QCOMPARE(info.Image2->pixmap().size(), QSize(165, 37));
    QVERIFY(info.Memo1->isReadOnly());
    const QStringList lines {
        "WIREWATCH server monitors your ",
        "online connection status.",
        "If you are not sure about the safety ",
        "or worried about your privacy simply ",
        "close this program. WIREWATCH ",
        "cannot be directly used to do any ",
        "harm, but it maybe can help subjects ",
        "to learn your online status. Please ",
        "use the restrictions provided (see ",
        "configuration).",
    };
    // The comparison is exact, down to the blank that ends eight of the ten lines.
    QCOMPARE(info.Memo1->toPlainText().split('\n'), lines);
}

// Offscreen lays the text out with the same fonts and metrics as a display does.
void TestInfoForm::everyLineOfTheTextIsVisible()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TInfoForm& info = *server.Info;
    info.Show();
    QVERIFY(QTest::qWaitForWindowExposed(&info));
    QPlainTextEdit& memo = *info.Memo1;
    // Scroll bars of an unshown window are not visible either, so these checks count only once the
    // window is exposed.
    QVERIFY(!memo.horizontalScrollBar()->isVisible());
    QVERIFY(!memo.verticalScrollBar()->isVisible());

    const QRect viewport = memo.viewport()->rect();
    QCOMPARE(memo.blockCount(), 10);
    for (QTextBlock block = memo.document()->begin(); block.isValid(); block = block.next()) {
        QCOMPARE(block.layout()->lineCount(), 1);
        QTextCursor cursor(block);
        const QRect start = memo.cursorRect(cursor);
        cursor.movePosition(QTextCursor::EndOfBlock);
        const QRect end = memo.cursorRect(cursor);
        const QString where = QString("line %1: %2 to %3 in %4")
                                  .arg(block.blockNumber() + 1)
                                  .arg(QDebug::toString(start), QDebug::toString(end), QDebug::toString(viewport));
        // Only the caret's left edge is tested, so a caret at the end of a line may stick out to
        // the right by its own width.
        QVERIFY2(viewport.contains(start.topLeft()) && viewport.contains(end.bottomLeft()), qPrintable(where));
    }
    info.Hide();
}

void TestInfoForm::logoAsksTheDesktopEachTime()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    UrlRecorder browser;
    const QString scheme = QUrl(QStringLiteral(WIREWATCH_HOMEPAGE)).scheme();
    // While this handler is set, opening a URL with the homepage's scheme calls the recorder's
    // open slot instead of starting a browser.
    QDesktopServices::setUrlHandler(scheme, &browser, "open");
    bool stayedOpen = false;
    ModalWatcher clickTwice([&](QWidget*) {
        for (int i = 0; i < 2; ++i)
            QTest::mouseClick(server.Info->Image2, Qt::LeftButton);
        // Kept in a flag because a failing QVERIFY here would only leave the lambda, with the
        // dialog still open.
        stayedOpen = server.Info->Visible();
        server.Info->Button1->click();
    });
    QCOMPARE(server.Info->ShowModal(), int(mrOk));
    QDesktopServices::unsetUrlHandler(scheme);
    QVERIFY(stayedOpen);
    QCOMPARE(browser.Opened, (QList<QUrl> { QUrl(WIREWATCH_HOMEPAGE), QUrl(WIREWATCH_HOMEPAGE) }));
    QVERIFY(server.Info->Image2->toolTip().contains(QUrl(WIREWATCH_HOMEPAGE).host()));
}

WW_TEST_MAIN(TestInfoForm)
#include "tst_infoform.moc"
