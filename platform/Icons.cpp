#include "Icons.h"

#include <QDir>
#include <QFile>
#include <QImageReader>

namespace {

// The pictures are rendered to PNG at build time. Read as PNG without a probe: probing loads
// every image plugin (and the SVG library with one) at start-up.
QPixmap ReadResource(const QString& path)
{
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

} // namespace

QString IconThemeName(const QString& name)
{
    QFile file(QStringLiteral(":/icons/") + name + QStringLiteral(".theme"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

QIcon LoadIconResource(const QString& name)
{
    const QDir icons(QStringLiteral(":/icons"));
    QIcon builtIn;
    for (const QString& file :
        icons.entryList({ name, name + QStringLiteral("@*") }, QDir::Files | QDir::CaseSensitive))
        builtIn.addPixmap(ReadResource(icons.filePath(file)));
    if (builtIn.isNull())
        return {};
    return QIcon::fromTheme(IconThemeName(name), builtIn);
}

QPixmap LoadPictureResource(const QString& name)
{
    return ReadResource(QStringLiteral(":/pictures/") + name);
}
