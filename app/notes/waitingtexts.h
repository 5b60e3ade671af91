#pragma once

#include <QString>

// What the board and the sign-out say about changes that have not reached the service yet.
// Counts are of notes with changes waiting.

// The mark on a card whose change waits, shown and in its accessible description.
QString notSentYetText();
// "Offline: showing your notes as of 14:02." followed, while changes wait, by "3 changes will
// be sent when the service is back." ("1 change will ..." for one).
QString offlineBannerText(const QString& loadTime, int waiting);
// "Sign in to send the 3 changes that are waiting." ("... the 1 change that is waiting.").
QString signInToSendText(int waiting);
// "3 changes have not reached the service yet. Sign out and lose them?" ("1 change has not
// reached the service yet. Sign out and lose it?" for one).
QString signOutWithChangesText(int waiting);
// "“TITLE” was also changed on another device. Your version was kept as a separate note."
QString keptAsCopyText(const QString& title);
// "“TITLE” was changed on another device, so it was not deleted."
QString deletionKeptText(const QString& title);
// "Larkpad closed while you were editing “TITLE”. Restore your edits?"
QString restoreDraftText(const QString& title);
