#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Takes the addresses the client would open in the browser.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};
