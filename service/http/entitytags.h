#pragma once

#include "http/httpserver.h"

#include <QByteArray>
#include <QList>

// The conditions a request puts on the state it acts on: If-Match against a note's revision
// (a change made only to the note as the client saw it) and If-None-Match against a list's tag
// (a reload that costs nothing when nothing changed).
struct IfMatch {
    bool present = false;
    bool malformed = false;
    bool any = false;         // "*"
    QList<QByteArray> strong; // the strong tags, without their quotes

    // Whether a note at revision rev meets the condition; true when none was sent.
    bool holds(qint64 rev) const;
};

// Every If-Match header of the request read as one list of entity tags.
IfMatch readIfMatch(const HttpRequest& request);

// The tag of a list in the state that Store::listState describes, keyed with the database's
// own tag key (Store::listTagKey), with its quotes.
QByteArray listEntityTag(const QByteArray& state, const QByteArray& key);

// Whether If-None-Match names tag (weak comparison, "*" names any), so that the list is
// answered 304.
bool ifNoneMatchHits(const HttpRequest& request, const QByteArray& tag);
