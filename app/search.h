#pragma once

#include <QJsonObject>
#include <QString>

// The form in which search compares texts: compatibility-decomposed, with the combining marks
// (accents, diacritics) dropped and the case folded, so that "cafe" finds "Café", "MULLER"
// finds "Müller" and "strasse" finds "Straße". Spacing vowel signs stay: in the scripts that
// have them they are letters to the reader.
QString searchKey(const QString& text);

// What search looks through in a note: its title, body, labels and checklist items' texts,
// joined by single spaces, as searchKey gives them.
QString noteSearchKey(const QJsonObject& note);
