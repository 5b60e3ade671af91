#pragma once

#include "http/httpserver.h"

#include <QByteArray>
#include <QString>

// What RFC 9112 forbids in a request head and the library lets through: framing that something
// in front of the service may read differently (request smuggling), or a request without its
// one Host. Empty when the head is sound.
QString framingFault(const HttpRequest& request, const QByteArray& version);
