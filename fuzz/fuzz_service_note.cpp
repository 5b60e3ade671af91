// The service's readers of request bodies: a body as a JSON object, then as the note keys of a
// create or update request. A patch once accepted and applied must read back as the same note.
#include "api/note.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char* message)
{
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", message);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    QJsonObject object;
    QString error;
    if (!parseJsonObject(body, &object, &error)) {
        require(!error.isEmpty(), "a refused body says why");
        return 0;
    }
    NotePatch patch;
    if (!NotePatch::fromJson(object, &patch, &error)) {
        require(!error.isEmpty(), "a refused note says why");
        return 0;
    }
    Note note;
    note.id = QStringLiteral("n1");
    patch.applyTo(note);
    require(isValidColor(note.color), "only valid colours are stored");

    // What the service answers with is itself an acceptable body, and changes nothing.
    const QByteArray answer = QJsonDocument(note.toJson()).toJson(QJsonDocument::Compact);
    QJsonObject again;
    NotePatch replay;
    require(parseJsonObject(answer, &again, &error), "the answer is a JSON object");
    require(NotePatch::fromJson(again, &replay, &error), "the answer reads as a note");
    Note copy = note;
    replay.applyTo(copy);
    require(copy.toJson() == note.toJson(), "the answer read back is the same note");
    return 0;
}
