#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// Icon and picture resources of the program, by their resource names. A name the
// program does not carry gives a null icon or picture.

// The icon from the desktop's icon theme by the icon's name there, so that a theme
// can restyle it and a dense screen gets it sharp; where the theme has none, the
// program's own pictures.
QIcon LoadIconResource(const QString& name);
// The icon's name in the icon theme (the name its picture is installed by), or an
// empty text.
QString IconThemeName(const QString& name);
QPixmap LoadPictureResource(const QString& name);
