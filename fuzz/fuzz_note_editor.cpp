// A note as the editor reads it: the bytes are one note of the list reply, which the editor
// shows in its fields, rows and swatches; Save then builds the note back and sends it.
#include "apiclient.h"
#include "fuzzclient.h"
#include "messages.h"
#include "noteeditor.h"

#include <QApplication>
#include <QJsonDocument>
#include <QPushButton>
#include <QTimer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzClient& client = FuzzClient::get();
    static ApiClient* api = [] {
        // A failed save only warns; the warning needs no box here.
        setMessageHandler(
            [](QWidget*, MessageKind, const QString&, const QString&) { return false; });
        return new ApiClient;
    }();

    const QJsonObject note =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)))
            .object();
    client.answer("{}");

    // Once the editor runs: Save, and when it is still open afterwards (the save failed), Cancel.
    bool reached = false;
    QTimer::singleShot(0, qApp, [&reached] {
        QWidget* editor = QApplication::activeModalWidget();
        require(editor != nullptr, "the editor is open");
        reached = true;
        editor->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
        if (QApplication::activeModalWidget() == editor)
            editor->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    });
    const bool accepted = runNoteEditor(nullptr, *api, note);
    require(reached, "the editor ran");
    // Accepted only once the service took the note, in one PUT.
    const auto& requests = client.server.requests();
    require(!accepted || (requests.size() == 1 && requests.at(0).method == "PUT"),
            "an accepted editor sent its note");
    if (accepted) {
        const QJsonObject sent = QJsonDocument::fromJson(requests.at(0).body).object();
        require(sent.value(QStringLiteral("title")).toString() ==
                    note.value(QStringLiteral("title")).toString(),
                "an untouched title is sent as it came");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
