/*
 * Checks the icons and pictures built into the programs in two ways. The raster images are read
 * straight from the resources and measured pixel by pixel: size, transparency, number of colours
 * and signal colour. The icons are also loaded through LoadIconResource, which has to draw them
 * sharply at high densities and let the desktop's icon theme replace them. A theme without these
 * icons is held for the whole run, and one test puts a theme with a single icon over it.
 */
#include "Drawings.h"
#include "Icons.h"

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
    void programsHaveIconsOfTheirOwn();
    void iconsAreSharpOnDenseScreens_data();
    void iconsAreSharpOnDenseScreens();
    void iconThemeRestylesIcons_data();
    void iconThemeRestylesIcons();
    void namesNotCarriedGiveNoIcon_data();
    void namesNotCarriedGiveNoIcon();
    void pictures_data();
    void pictures();

private:
    // A theme of the test's own with none of the icons: what the machine has installed plays no part.
    IconTheme Bare { "bare", {} };
};

namespace {

// Counts the pixels of a clearly green or clearly red colour.
int AccentPixels(const QImage& image, Accent accent)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            // Greys must go before the hue is looked at: their hsvHue is -1, which would pass the
            // test for red below. Pale tints are dropped with them, so slight edge colours do not
            // count.
            if (colour.alpha() == 0 || colour.hsvSaturation() < 100)
                continue;
            const int hue = colour.hsvHue();
            const bool green = hue >= 90 && hue <= 150;
            // Red lies at 0, where the hue circle closes, so it needs a range on both sides: 350
            // and 10 both count.
            const bool red = hue <= 15 || hue >= 345;
            if ((accent == Accent::Green && green) || (accent == Accent::Red && red))
                ++count;
        }
    return count;
}

// Fully transparent pixels are left out because they may hold any colour value without showing it.
// The alpha is part of each entry, so one colour at two opacities counts twice.
QSet<QRgb> OpaqueColours(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QRgb pixel = image.pixel(x, y); qAlpha(pixel) != 0)
                colours.insert(pixel);
    return colours;
}

// An image without pixels passes, so callers first check that the image was loaded.
bool AllAlphaIn(const QImage& image, std::initializer_list<int> allowed)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (std::find(allowed.begin(), allowed.end(), qAlpha(image.pixel(x, y))) == allowed.end())
                return false;
    return true;
}

const QByteArray BlueSquare = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\">"
                              "<rect width=\"32\" height=\"32\" fill=\"#0000ff\"/></svg>";

} // namespace

void TestPictures::icons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Accent>("accent");
    QTest::newRow("server program") << "SERVERICON" << Accent::None;
    QTest::newRow("client program") << "CLIENTICON" << Accent::None;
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
    // Fewer than two colours would be a blank shape, and more than 16 would mean that smooth
    // shading crept in.
    QVERIFY2(colours >= 2 && colours <= 16, qPrintable(QString::number(colours)));
    for (const QPoint corner : { QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31) })
        QCOMPARE(qAlpha(icon.pixel(corner)), 0);

    // Icons without a signal colour may not hold a single pixel of either; the others need 20 of
    // their 1024.
    if (accent == Accent::None)
        QCOMPARE(AccentPixels(icon, Accent::Red) + AccentPixels(icon, Accent::Green), 0);
    else // a handset or a sign, not a stray edge pixel
        QVERIFY(AccentPixels(icon, accent) >= 20);
}

void TestPictures::programsHaveIconsOfTheirOwn()
{
    const QImage server(":/icons/SERVERICON");
    const QImage client(":/icons/CLIENTICON");
    // Needed before the comparison: if one of the two were missing, they would differ and the test
    // would pass.
    QVERIFY(!server.isNull() && !client.isNull());
    QVERIFY(server != client);
}

// Three rows for each icon. The size is in logical pixels, so 22 at ratio 2 asks for 44 x 44
// screen pixels and 32 at ratio 4 for 128 x 128.
void TestPictures::iconsAreSharpOnDenseScreens_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("drawing");
    QTest::addColumn<int>("size");
    QTest::addColumn<qreal>("ratio");
    const std::pair<const char*, const char*> icons[] = { { "SERVERICON", "wirewatch-server" },
        { "CLIENTICON", "wirewatch-client" }, { "CONNECTIONOPEN", "wirewatch-open" },
        { "CONNECTIONCLOSED", "wirewatch-closed" }, { "CONNECTIONBROKEN", "wirewatch-broken" } };
    for (const auto& [name, drawing] : icons) {
        QTest::addRow("%s, 32 at twice the density", name) << name << drawing << 32 << 2.0;
        QTest::addRow("%s, 22 at twice the density", name) << name << drawing << 22 << 2.0;
        QTest::addRow("%s, 32 at four times the density", name) << name << drawing << 32 << 4.0;
    }
}

// Every screen pixel comes from the drawing, not from the 32 x 32 picture made larger.
void TestPictures::iconsAreSharpOnDenseScreens()
{
    QFETCH(QString, name);
    QFETCH(QString, drawing);
    QFETCH(int, size);
    QFETCH(qreal, ratio);
    const QPixmap pixmap = LoadIconResource(name).pixmap(QSize(size, size), ratio);
    const QSize pixels = QSize(size, size) * ratio;
    QCOMPARE(pixmap.size(), pixels);
    const double difference = Difference(pixmap.toImage(), Drawing(drawing, pixels));
    // Made larger from 32 x 32, the pictures differ by 8 to 20.
    QVERIFY2(difference < 5, qPrintable(QString::number(difference)));
}

void TestPictures::iconThemeRestylesIcons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("themeName");
    QTest::addColumn<bool>("themed");
    QTest::newRow("the theme's picture") << "CONNECTIONOPEN"
                                         << "wirewatch-open" << true;
    QTest::newRow("the program's own where the theme has none") << "CONNECTIONCLOSED"
                                                                << "wirewatch-closed" << false;
}

// The desktop's theme draws one of the icons anew, under the name the install gives it.
void TestPictures::iconThemeRestylesIcons()
{
    QFETCH(QString, name);
    QFETCH(QString, themeName);
    QFETCH(bool, themed);
    IconTheme theme("restyled", { { "wirewatch-open", BlueSquare } });
    QVERIFY(theme.Ready);

    QCOMPARE(IconThemeName(name), themeName);
    const QIcon icon = LoadIconResource(name);
    // QIcon has a name only when it came from a theme, so an empty one shows that the program's
    // own picture was used.
    QCOMPARE(icon.name(), themed ? themeName : QString());
    // Images in different formats need not compare equal even when they look the same, so both
    // sides are brought to ARGB32.
    const QImage shown = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
    if (themed)
        QCOMPARE(shown.pixel(16, 16), qRgb(0, 0, 255));
    else
        QCOMPARE(shown, QImage(":/icons/" + name).convertToFormat(QImage::Format_ARGB32));
}

// Names have to match in full and in case: neither the lower-case form of CONNECTIONOPEN nor its
// first part finds it.
void TestPictures::namesNotCarriedGiveNoIcon_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("unknown") << "NOSUCHICON";
    QTest::newRow("in other letters") << "connectionopen";
    QTest::newRow("only a part") << "CONNECTION";
}

void TestPictures::namesNotCarriedGiveNoIcon()
{
    QFETCH(QString, name);
    QVERIFY(LoadIconResource(name).isNull());
    QCOMPARE(IconThemeName(name), QString());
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
    // Unlike the icons, these pictures have no transparent parts at all.
    QVERIFY(AllAlphaIn(picture, { 255 }));
    const int colours = OpaqueColours(picture).size();
    QVERIFY2(colours >= 2 && colours <= 256, qPrintable(QString::number(colours)));
}

// Starts a GUI application, which QPixmap and QIcon need.
QTEST_MAIN(TestPictures)
#include "tst_pictures.moc"
