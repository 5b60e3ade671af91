#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <QtHttpServer/QHttpServerResponse>

class QHttpServer;
class QHttpServerRequest;
class Store;

struct ServiceSettings {
    // The newest client version, answered by the update endpoint.
    QString latestVersion = QStringLiteral("0.1.0");
    // Where the newest client is downloaded: "/downloads/" and one file name. Empty means the
    // default for latestVersion.
    QString downloadPath;
    // The directory whose files GET "/downloads/NAME" serves; empty serves none.
    QString downloadsDir;
};

// The HTTP side of the notes service: routes, authorization, validation and the request log.
class NotesService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxBodyBytes = 1024 * 1024;
    static constexpr int kMaxFailedSignIns = 10;
    static constexpr int kMaxEmailLength = 254;
    static constexpr qint64 kLockoutMs = 15 * 60 * 1000;

    NotesService(Store* store, const ServiceSettings& settings, QObject* parent = nullptr);

    // Starts listening; returns the port, or 0 with a message in error.
    quint16 listen(const QHostAddress& address, quint16 port, QString* error);

    static QString defaultDownloadPath(const QString& version);
    // A file name that GET "/downloads/NAME" may serve: no separators, no leading dot.
    static bool isServableName(const QString& name);

private:
    using Status = QHttpServerResponse::StatusCode;

    void addRoutes();
    template <typename Handler>
    QHttpServerResponse serve(const QHttpServerRequest& request, Handler&& handler);
    template <typename Handler>
    QHttpServerResponse authorized(const QHttpServerRequest& request, Handler&& handler);

    QHttpServerResponse signIn(const QHttpServerRequest& request);
    QHttpServerResponse me(qint64 userId);
    QHttpServerResponse listNotes(const QHttpServerRequest& request, qint64 userId);
    QHttpServerResponse createNote(const QHttpServerRequest& request, qint64 userId);
    QHttpServerResponse updateNote(const QHttpServerRequest& request, qint64 userId,
                                   const QString& id);
    QHttpServerResponse deleteNote(qint64 userId, const QString& id);
    QHttpServerResponse latestVersion(const QHttpServerRequest& request);
    QHttpServerResponse downloadLink(const QString& client, const QString& app);
    QHttpServerResponse downloadFile(const QString& name);

    QHttpServerResponse internalError();
    const QByteArray& dummyHash();

    Store* m_store;
    ServiceSettings m_settings;
    QHttpServer* m_http;
    QByteArray m_dummyHash;
};
