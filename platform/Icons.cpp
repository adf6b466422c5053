#include "Icons.h"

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

QIcon LoadIconResource(const QString& name)
{
    const QPixmap image = ReadResource(QStringLiteral(":/icons/") + name);
    return image.isNull() ? QIcon() : QIcon(image);
}

QPixmap LoadPictureResource(const QString& name)
{
    return ReadResource(QStringLiteral(":/pictures/") + name);
}
