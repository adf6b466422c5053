#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>

#include <cstdlib>
#include <map>

// The drawings of art/ as the vector renderer paints them, to hold what a program
// shows against, and an icon theme of a test's own.

inline QString DrawingPath(const QString& drawing)
{
    return QStringLiteral(WW_ART_FOLDER "/%1.svg").arg(drawing);
}

// The drawing at this size in pixels, its surroundings transparent.
inline QImage Drawing(const QString& drawing, QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QSvgRenderer(DrawingPath(drawing)).render(&painter, QRectF(image.rect()));
    return image;
}

// The mean difference (0 to 255 per colour channel) between what is shown and the
// drawing of the same size in pixels, over the drawing's fully opaque pixels:
// elsewhere whatever lies below shows through.
inline double Difference(QImage shown, const QImage& drawing)
{
    shown = shown.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    long pixels = 0;
    for (int y = 0; y < drawing.height(); ++y)
        for (int x = 0; x < drawing.width(); ++x) {
            const QRgb p = shown.pixel(x, y);
            const QRgb q = drawing.pixel(x, y);
            if (qAlpha(q) != 255)
                continue;
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q))
                + std::abs(qBlue(p) - qBlue(q));
            ++pixels;
        }
    return pixels ? sum / (3.0 * pixels) : 255.0;
}

// The desktop's icon theme while this lives: a theme of the given name in a folder
// of its own, the only place Qt looks for themes, holding the given pictures (name
// in the theme to SVG text) as scalable status icons.
class IconTheme
{
public:
    IconTheme(const QString& name, const std::map<QString, QByteArray>& icons)
        : SearchPaths(QIcon::themeSearchPaths())
        , ThemeName(QIcon::themeName())
    {
        Write(name + "/index.theme",
            "[Icon Theme]\nName=" + name.toUtf8()
                + "\nDirectories=scalable/status\n\n[scalable/"
                  "status]\nSize=32\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        for (const auto& [icon, svg] : icons)
            Write(name + "/scalable/status/" + icon + ".svg", svg);
        QIcon::setThemeSearchPaths({ Folder.path() });
        QIcon::setThemeName(name);
    }
    ~IconTheme()
    {
        QIcon::setThemeName(ThemeName);
        QIcon::setThemeSearchPaths(SearchPaths);
    }
    IconTheme(const IconTheme&) = delete;
    IconTheme& operator=(const IconTheme&) = delete;

    bool Ready = true;

private:
    void Write(const QString& path, const QByteArray& data)
    {
        QDir().mkpath(QFileInfo(Folder.filePath(path)).path());
        QFile file(Folder.filePath(path));
        Ready = Ready && file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    QTemporaryDir Folder;
    QStringList SearchPaths;
    QString ThemeName;
};
