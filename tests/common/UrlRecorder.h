#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Stands in for the desktop: records every address it is asked to open, once
// registered with QDesktopServices::setUrlHandler(scheme, recorder, "open").
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> Opened;
public slots:
    void open(const QUrl& url) { Opened.append(url); }
};
