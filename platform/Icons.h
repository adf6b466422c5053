#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// Icon and picture resources of the program, by their resource names. A name the
// program does not carry gives a null icon or picture.
QIcon LoadIconResource(const QString& name);
QPixmap LoadPictureResource(const QString& name);
