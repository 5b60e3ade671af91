// A note as the editor reads it: the bytes are one note, which the editor shows in its fields,
// rows and swatches without a round trip to the service. The promise: opened and saved without
// an edit, every key that Save sends holds what was loaded, whenever the loaded value has the
// type the editor reads.
#include "fuzzclient.h"
#include "editor/noteeditor.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// Whether every element of value is a string.
bool allStrings(const QJsonArray& values)
{
    return std::all_of(values.begin(), values.end(),
                       [](const QJsonValue& value) { return value.isString(); });
}

// Whether every element is an item object with a text and a done flag, and nothing else.
bool allItems(const QJsonArray& values)
{
    return std::all_of(values.begin(), values.end(), [](const QJsonValue& value) {
        const QJsonObject item = value.toObject();
        return value.isObject() && item.size() == 2 &&
               item.value(QStringLiteral("text")).isString() &&
               item.value(QStringLiteral("done")).isBool();
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzClient::get();
    // One editor, filled anew for each note, as the editor would be opened on it.
    static UneditedSaves* saves = new UneditedSaves;
    const QJsonObject note =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)))
            .object();
    const QJsonObject sent = saves->of(note);

    for (const char* key : {"title", "body", "color"}) {
        const QJsonValue loaded = note.value(QLatin1String(key));
        require(sent.value(QLatin1String(key)).isString(), "texts are sent as texts");
        require(!loaded.isString() || sent.value(QLatin1String(key)) == loaded,
                "an untouched text goes back as loaded");
    }
    const QJsonValue pinned = note.value(QStringLiteral("pinned"));
    require(!pinned.isBool() || sent.value(QStringLiteral("pinned")) == pinned,
            "an untouched pin goes back as loaded");
    const QJsonValue labels = note.value(QStringLiteral("labels"));
    require(!labels.isArray() || !allStrings(labels.toArray()) ||
                sent.value(QStringLiteral("labels")) == labels,
            "untouched labels go back as loaded");
    const QJsonValue checklist = note.value(QStringLiteral("checklist"));
    require(!checklist.isArray() || !allItems(checklist.toArray()) ||
                sent.value(QStringLiteral("checklist")) == checklist,
            "untouched items go back as loaded");
    require(sent.size() == 6, "Save sends its six keys");

    // What the filling posted (layout requests of the rows) is handled, so nothing piles up.
    QCoreApplication::sendPostedEvents();
    return 0;
}
