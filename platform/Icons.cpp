#include "Icons.h"

QIcon LoadIconResource(const QString& name)
{
    QPixmap image(QStringLiteral(":/icons/") + name);
    return image.isNull() ? QIcon() : QIcon(image);
}

QPixmap LoadPictureResource(const QString& name)
{
    return QPixmap(QStringLiteral(":/pictures/") + name);
}
