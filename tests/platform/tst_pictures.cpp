#include <QColor>
#include <QImage>
#include <QSet>
#include <QtTest>

#include <algorithm>

enum class Accent { None, Green, Red };
Q_DECLARE_METATYPE(Accent)

// The rendered icons and pictures, as the programs find them among their resources.
class TestPictures : public QObject
{
    Q_OBJECT

private slots:
    void icons_data();
    void icons();
    void pictures_data();
    void pictures();
};

namespace {

// Counts the pixels of a clearly green or clearly red colour.
int AccentPixels(const QImage& image, Accent accent)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            if (colour.alpha() == 0 || colour.hsvSaturation() < 100)
                continue;
            const int hue = colour.hsvHue();
            const bool green = hue >= 90 && hue <= 150;
            const bool red = hue <= 15 || hue >= 345;
            if ((accent == Accent::Green && green) || (accent == Accent::Red && red))
                ++count;
        }
    return count;
}

QSet<QRgb> OpaqueColours(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QRgb pixel = image.pixel(x, y); qAlpha(pixel) != 0)
                colours.insert(pixel);
    return colours;
}

bool AllAlphaIn(const QImage& image, std::initializer_list<int> allowed)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (std::find(allowed.begin(), allowed.end(), qAlpha(image.pixel(x, y))) == allowed.end())
                return false;
    return true;
}

} // namespace

void TestPictures::icons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Accent>("accent");
    QTest::newRow("program") << "MAINICON" << Accent::None;
    QTest::newRow("open") << "CONNECTIONOPEN" << Accent::Green;
    QTest::newRow("closed") << "CONNECTIONCLOSED" << Accent::Red;
    QTest::newRow("broken") << "CONNECTIONBROKEN" << Accent::Red;
}

void TestPictures::icons()
{
    QFETCH(QString, name);
    QFETCH(Accent, accent);
    const QImage icon(":/icons/" + name);
    QVERIFY2(!icon.isNull(), qPrintable(name));
    QCOMPARE(icon.size(), QSize(32, 32));

    // A mask, not a blend: every pixel is part of the picture or fully transparent.
    QVERIFY(AllAlphaIn(icon, { 0, 255 }));
    const int colours = OpaqueColours(icon).size();
    QVERIFY2(colours >= 2 && colours <= 16, qPrintable(QString::number(colours)));
    for (const QPoint corner : { QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31) })
        QCOMPARE(qAlpha(icon.pixel(corner)), 0);

    if (accent == Accent::None)
        QCOMPARE(AccentPixels(icon, Accent::Red) + AccentPixels(icon, Accent::Green), 0);
    else // a handset or a sign, not a stray edge pixel
        QVERIFY(AccentPixels(icon, accent) >= 20);
}

void TestPictures::pictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::newRow("server title") << "SERVERTITLE" << QSize(165, 85);
    QTest::newRow("client title") << "CLIENTTITLE" << QSize(165, 85);
    QTest::newRow("logo") << "LOGO" << QSize(165, 37);
}

void TestPictures::pictures()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    const QImage picture(":/pictures/" + name);
    QVERIFY2(!picture.isNull(), qPrintable(name));
    QCOMPARE(picture.size(), size);
    QVERIFY(AllAlphaIn(picture, { 255 }));
    const int colours = OpaqueColours(picture).size();
    QVERIFY2(colours >= 2 && colours <= 256, qPrintable(QString::number(colours)));
}

QTEST_GUILESS_MAIN(TestPictures)
#include "tst_pictures.moc"
