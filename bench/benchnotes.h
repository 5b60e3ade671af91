#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// count notes as the service lists them, each long enough to wrap on its card; with a
// revision when the client under measurement is to see one.
inline QJsonArray benchNotes(int count, bool withRevisions)
{
    QJsonArray notes;
    for (int i = 0; i < count; ++i) {
        QJsonObject note{
            {"id", QStringLiteral("note-%1").arg(i)},
            {"title", QStringLiteral("Note %1").arg(i)},
            {"body", QStringLiteral("Some text for note %1, long enough to wrap once or twice on "
                                    "its card, as notes do.")
                         .arg(i)},
            {"labels", QJsonArray{"work"}},
            {"color", i % 3 ? QStringLiteral("#FEF9C3") : QString()}};
        if (withRevisions)
            note.insert(QStringLiteral("rev"), 1);
        notes.append(note);
    }
    return notes;
}
