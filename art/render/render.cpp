// Renders one SVG drawing to a PNG of an exact size with a limited palette:
//
//     ww_render <drawing.svg> <out.png> <colours> opaque|transparent [<width> <height>]
//     ww_render <drawing.svg> <out.png> all blended [<width> <height>]
//
// Without a size the PNG has the size the drawing declares.
// "transparent" keeps the drawing's surroundings fully transparent and every other
// pixel fully opaque, as an icon with a mask; "opaque" lays the drawing on white;
// "all blended" keeps every colour and the drawing's soft edges, as the pictures of
// an icon theme have them.
// The palette is chosen per drawing by median cut, so a drawing that already uses
// few colours keeps them exactly.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QSize>
#include <QString>
#include <QSvgRenderer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

struct Colour
{
    int Channel[3];
    long Count;
};

using Box = std::vector<Colour>;

auto ByChannel(int channel)
{
    return [channel](const Colour& a, const Colour& b) { return a.Channel[channel] < b.Channel[channel]; };
}

QRgb Rgb(const Colour& colour)
{
    return qRgb(colour.Channel[0], colour.Channel[1], colour.Channel[2]);
}

int Spread(const Box& box, int channel)
{
    const auto [lo, hi] = std::minmax_element(box.begin(), box.end(), ByChannel(channel));
    return hi->Channel[channel] - lo->Channel[channel];
}

int WidestChannel(const Box& box)
{
    int widest = 0;
    for (int channel = 1; channel < 3; ++channel)
        if (Spread(box, channel) > Spread(box, widest))
            widest = channel;
    return widest;
}

QRgb Mean(const Box& box)
{
    double sum[3] = {};
    long count = 0;
    for (const Colour& colour : box) {
        for (int channel = 0; channel < 3; ++channel)
            sum[channel] += double(colour.Channel[channel]) * colour.Count;
        count += colour.Count;
    }
    return qRgb(qRound(sum[0] / count), qRound(sum[1] / count), qRound(sum[2] / count));
}

int Nearest(const std::vector<QRgb>& palette, QRgb colour)
{
    int best = 0;
    long bestDistance = -1;
    for (size_t i = 0; i < palette.size(); ++i) {
        const long dr = qRed(palette[i]) - qRed(colour);
        const long dg = qGreen(palette[i]) - qGreen(colour);
        const long db = qBlue(palette[i]) - qBlue(colour);
        const long distance = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (bestDistance < 0 || distance < bestDistance) {
            best = int(i);
            bestDistance = distance;
        }
    }
    return best;
}

long Pixels(const Box& box)
{
    long pixels = 0;
    for (const Colour& colour : box)
        pixels += colour.Count;
    return pixels;
}

// A box of many pixels spread wide gains most from being split; a box of one colour
// cannot be.
double SplitGain(const Box& box)
{
    return box.size() < 2 ? -1.0 : double(Pixels(box)) * Spread(box, WidestChannel(box));
}

// Splits the box that gains most at the median of its pixels along its widest
// channel, until there are as many boxes as colours wanted or every box holds one.
std::vector<QRgb> MedianCut(Box colours, int wanted)
{
    std::vector<Box> boxes { std::move(colours) };
    while (int(boxes.size()) < wanted) {
        auto best = std::max_element(boxes.begin(), boxes.end(),
            [](const Box& a, const Box& b) { return SplitGain(a) < SplitGain(b); });
        if (best->size() < 2)
            break;
        Box& box = *best;
        std::sort(box.begin(), box.end(), ByChannel(WidestChannel(box)));
        const long total = Pixels(box);
        size_t cut = 1;
        for (long seen = box[0].Count; cut < box.size() - 1 && seen * 2 < total; ++cut)
            seen += box[cut].Count;
        Box upper(box.begin() + cut, box.end());
        box.erase(box.begin() + cut, box.end());
        boxes.push_back(std::move(upper));
    }
    std::vector<QRgb> palette;
    for (const Box& box : boxes)
        palette.push_back(Mean(box));
    return palette;
}

// Median cut leaves small accents, such as a red handset on a grey telephone, with
// entries skewed towards their neighbours; a few rounds of moving every entry to the
// mean of the colours nearest to it settle them.
std::vector<QRgb> ChoosePalette(const Box& colours, int wanted)
{
    std::vector<QRgb> palette = MedianCut(colours, wanted);
    for (int round = 0; round < 8; ++round) {
        std::vector<Box> groups(palette.size());
        for (const Colour& colour : colours)
            groups[Nearest(palette, Rgb(colour))].push_back(colour);
        for (size_t i = 0; i < palette.size(); ++i)
            if (!groups[i].empty())
                palette[i] = Mean(groups[i]);
    }
    return palette;
}

QImage Render(const QString& svgPath, QSize size, bool transparent)
{
    QSvgRenderer renderer(svgPath);
    if (!renderer.isValid())
        throw std::runtime_error("cannot read the drawing " + svgPath.toStdString());
    QImage image(size.isEmpty() ? renderer.defaultSize() : size, QImage::Format_ARGB32_Premultiplied);
    image.fill(transparent ? Qt::transparent : Qt::white);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Half-covered edge pixels join the picture; a mask has no partial transparency.
bool IsOpaque(QRgb pixel)
{
    return qAlpha(pixel) >= 128;
}

QImage Quantise(const QImage& image, int colours, bool transparent)
{
    std::map<QRgb, long> histogram;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QRgb pixel = image.pixel(x, y); IsOpaque(pixel))
                ++histogram[qRgb(qRed(pixel), qGreen(pixel), qBlue(pixel))];
    if (histogram.empty())
        throw std::runtime_error("the drawing is empty");

    Box box;
    for (const auto& [rgb, count] : histogram)
        box.push_back({ { qRed(rgb), qGreen(rgb), qBlue(rgb) }, count });
    const std::vector<QRgb> palette = ChoosePalette(box, colours);

    QList<QRgb> table(palette.begin(), palette.end());
    const int transparentIndex = int(table.size());
    if (transparent)
        table.append(qRgba(0, 0, 0, 0));

    QImage indexed(image.size(), QImage::Format_Indexed8);
    indexed.setColorTable(table);
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = indexed.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            line[x] = uchar(IsOpaque(pixel) ? Nearest(palette, pixel) : transparentIndex);
        }
    }
    return indexed;
}

int Number(const char* text, int highest)
{
    bool ok = false;
    const int value = QString::fromLocal8Bit(text).toInt(&ok);
    if (!ok || value < 1 || value > highest)
        throw std::runtime_error("not a number from 1 to " + std::to_string(highest) + ": " + text);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const QString mode = argc == 5 || argc == 7 ? QString::fromLocal8Bit(argv[4]) : QString();
        const bool blended
            = mode == QLatin1String("blended") && QLatin1String(argv[3]) == QLatin1String("all");
        if (mode != QLatin1String("opaque") && mode != QLatin1String("transparent") && !blended)
            throw std::runtime_error("usage: ww_render <drawing.svg> <out.png> <colours> opaque|transparent "
                                     "[<width> <height>], or all blended [<width> <height>]");
        const bool transparent = mode != QLatin1String("opaque");
        const QString output = QString::fromLocal8Bit(argv[2]);
        const QSize size = argc == 7 ? QSize(Number(argv[5], 4096), Number(argv[6], 4096)) : QSize();
        const QImage image = Render(QString::fromLocal8Bit(argv[1]), size, transparent);
        // A PNG palette holds 256 entries, one of them kept for the transparent surroundings.
        const QImage result
            = blended ? image : Quantise(image, Number(argv[3], transparent ? 255 : 256), transparent);
        if (!result.save(output, "PNG"))
            throw std::runtime_error("cannot write " + output.toStdString());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ww_render: %s\n", error.what());
        return 1;
    }
    return 0;
}
