#pragma once

// A note as the service takes it: a stored note, the changes a request may make, and the
// checks a request body passes.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// One stored note. Checklist items are kept as {"text", "done"} objects.
struct Note {
    // Limits that keep a small request from becoming a large stored note or list answer.
    static constexpr int kMaxChecklistItems = 1000;
    static constexpr int kMaxLabels = 100;
    static constexpr qint64 kMaxStoredBytes = 1024 * 1024;

    QString id;
    QString title;
    QString body;
    QJsonArray checklist;
    QStringList labels;
    QString color;
    bool pinned = false;
    bool archived = false;
    // 1 when created, one more at every change: the entity tag that If-Match compares.
    qint64 rev = 1;
    qint64 createdMs = 0;
    qint64 updatedMs = 0;

    QJsonObject toJson() const;
    // The bytes its texts, checklist and labels take once stored.
    qint64 storedBytes() const;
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

// The body as a JSON object, or false with a message for the client in error. A string with an
// unpaired UTF-16 surrogate escape is refused: the JSON parser would silently change it.
bool parseJsonObject(const QByteArray& body, QJsonObject* object, QString* error);

// "" or "#" and six hexadecimal digits.
bool isValidColor(const QString& color);
