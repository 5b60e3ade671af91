#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// One stored note. Checklist items are kept as {"text", "done"} objects.
struct Note {
    QString id;
    QString title;
    QString body;
    QJsonArray checklist;
    QStringList labels;
    QString color;
    bool pinned = false;
    bool archived = false;
    qint64 createdMs = 0;
    qint64 updatedMs = 0;

    QJsonObject toJson() const;
};

// The note keys that one request body gives; the others stay unset and keep stored values.
struct NotePatch {
    std::optional<QString> title;
    std::optional<QString> body;
    std::optional<QJsonArray> checklist;
    std::optional<QStringList> labels;
    std::optional<QString> color;
    std::optional<bool> pinned;
    std::optional<bool> archived;

    bool isEmpty() const;
    void applyTo(Note& note) const;

    // Reads the known keys of object and ignores the others. A known key of the wrong type
    // makes it return false with a message for the client in error.
    static bool fromJson(const QJsonObject& object, NotePatch* patch, QString* error);
};

// The body as a JSON object, or false with a message for the client in error.
bool parseJsonObject(const QByteArray& body, QJsonObject* object, QString* error);

// "" or "#" and six hexadecimal digits.
bool isValidColor(const QString& color);
