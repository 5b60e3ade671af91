#pragma once

#include <QJsonObject>

#include <memory>

class NoteStore;
class QWidget;

// Edits note in a modal dialog over parent, handing its changes to store. True when the
// dialog ended accepted, that is when the note may have changed on the service.
// With restored (a draft an earlier run left), the editor shows the draft's content, and Save
// goes against note as the draft was made over it.
bool runNoteEditor(QWidget* parent, NoteStore& store, const QJsonObject& note,
                   const QJsonObject& restored = {});

// What Save sends for note when nothing was edited: the editor is built and filled, never shown,
// and nothing is sent. For checks that opening a note and saving it changes nothing.
QJsonObject noteSavedUnedited(const QJsonObject& note);

class NoteEditor;

// What Save sends for one note after another when nothing was edited, through one editor that
// is filled anew for each note and never shown: for checks run over many notes.
class UneditedSaves {
public:
    UneditedSaves();
    ~UneditedSaves();
    UneditedSaves(const UneditedSaves&) = delete;
    UneditedSaves& operator=(const UneditedSaves&) = delete;

    QJsonObject of(const QJsonObject& note);

private:
    std::unique_ptr<NoteEditor> editor;
};
