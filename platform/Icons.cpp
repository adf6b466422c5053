#include "Icons.h"

#include <QDir>
#include <QFile>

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
        builtIn.addFile(icons.filePath(file));
    if (builtIn.isNull())
        return {};
    return QIcon::fromTheme(IconThemeName(name), builtIn);
}

QPixmap LoadPictureResource(const QString& name)
{
    return QPixmap(QStringLiteral(":/pictures/") + name);
}
