#pragma once

#include <QString>

// The files of the client's note storage: the user's own, never reached through a link.

// Makes folder (and its parents) when it is missing and narrows it to 0700 even when it
// existed. False, and why in error, when something other than a directory is at its path.
bool makePrivateFolder(const QString& folder, QString* error = nullptr);

// Whether nothing, or a regular file, is at path (looked at without following a link).
bool isRegularOrAbsent(const QString& path);

// Makes path an empty file of mode 0600 when nothing is there, or narrows the regular file
// there to 0600; never follows a link. False when path holds anything but a regular file.
bool makePrivateFile(const QString& path, QString* error = nullptr);

// Removes the regular file or link at path itself, never what a link points at.
void removeEntry(const QString& path);
