#include "ClientWindows.h"
#include "Drawings.h"
#include "XDisplay.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

// The tray icon in a real notification area on a dense screen (two pixels a side
// for each of Qt's): the tray shows each picture drawn at the screen's own
// density, whether the icon theme has it or only the program does.
class TestTrayHiDpi : public QObject
{
    Q_OBJECT
private slots:
    void trayPictureIsSharp_data();
    void trayPictureIsSharp();
};

namespace {

QByteArray DrawingText(const QString& drawing)
{
    QFile file(DrawingPath(drawing));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// How far what the screen shows at the icon's place is from the drawing. The
// place is known to Qt's pixels, so the picture may lie a screen pixel off it.
double ShownDifference(QSystemTrayIcon* icon, const QString& drawing)
{
    const QRect place = icon->geometry().adjusted(-1, -1, 1, 1);
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                            .toImage();
    const QSize pixels = icon->geometry().size() * qApp->devicePixelRatio();
    const QImage expected = Drawing(drawing, pixels);
    double best = 255;
    for (int dx = 0; dx <= shot.width() - pixels.width(); ++dx)
        for (int dy = 0; dy <= shot.height() - pixels.height(); ++dy)
            best = std::min(best, Difference(shot.copy(dx, dy, pixels.width(), pixels.height()), expected));
    return best;
}

} // namespace

void TestTrayHiDpi::trayPictureIsSharp_data()
{
    QTest::addColumn<bool>("themed");
    QTest::newRow("the program's own pictures") << false;
    QTest::newRow("the icon theme's pictures") << true;
}

void TestTrayHiDpi::trayPictureIsSharp()
{
    QFETCH(bool, themed);
    std::map<QString, QByteArray> icons;
    if (themed)
        for (const char* drawing : { "wirewatch-client", "wirewatch-broken" })
            icons[drawing] = DrawingText(drawing);
    IconTheme theme("hicolor", icons);
    QVERIFY(theme.Ready);

    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n")); // no port: no attempt
    QSystemTrayIcon* icon = client.Tray();
    QVERIFY(icon);
    QTRY_VERIFY_WITH_TIMEOUT(
        !icon->geometry().isEmpty() && icon->geometry().topLeft() != QPoint(0, 0), 20000);
    // Made larger from 32 x 32, the pictures differ by 8 to 20.
    double difference = 255;
    QTRY_VERIFY2_WITH_TIMEOUT((difference = ShownDifference(icon, "wirewatch-client")) < 5,
        qPrintable(QString::number(difference)), 10000);
    client.Main->SetTrayBroken(QStringLiteral("Broken"));
    QTRY_VERIFY2_WITH_TIMEOUT((difference = ShownDifference(icon, "wirewatch-broken")) < 5,
        qPrintable(QString::number(difference)), 10000);
}

int main(int argc, char** argv)
{
    qputenv("QT_SCALE_FACTOR", "2");
    // Icons 22 of Qt's pixels square, as Qt asks for them.
    XDisplay display(XDisplay::XEmbedTray, XDisplay::NoWindowManager, "800x600", 46);
    TApplication app(argc, argv);
    TestTrayHiDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_trayhidpi.moc"
