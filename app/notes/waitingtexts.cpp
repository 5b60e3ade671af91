/*
 * Builds the English texts the app shows about waiting changes and sync outcomes. Each function
 * fills %1 with QString::arg, and the count-taking ones choose a singular wording when the count
 * is exactly one.
 */
#include "notes/waitingtexts.h"

QString notSentYetText()
{
    return QStringLiteral("Not sent yet");
}

QString offlineBannerText(const QString& loadTime, int waiting)
{
    QString text = QStringLiteral("Offline: showing your notes as of %1.").arg(loadTime);
    // A count of zero or less adds nothing, so the banner then only states the load time.
    if (waiting == 1)
        text += QStringLiteral(" 1 change will be sent when the service is back.");
    else if (waiting > 1)
        text += QStringLiteral(" %1 changes will be sent when the service is back.").arg(waiting);
    return text;
}

QString signInToSendText(int waiting)
{
    // Any count other than one, zero included, takes the plural wording; for example 0 gives "the
    // 0 changes that are waiting".
    if (waiting == 1)
        return QStringLiteral("Sign in to send the 1 change that is waiting.");
    return QStringLiteral("Sign in to send the %1 changes that are waiting.").arg(waiting);
}

QString signOutWithChangesText(int waiting)
{
    if (waiting == 1)
        return QStringLiteral(
            "1 change has not reached the service yet. Sign out and lose it?");
    return QStringLiteral("%1 changes have not reached the service yet. Sign out and lose them?")
        .arg(waiting);
}

QString keptAsCopyText(const QString& title)
{
    return QStringLiteral("\u201c%1\u201d was also changed on another device. Your version was "
                          "kept as a separate note.")
        .arg(title);
}

QString deletionKeptText(const QString& title)
{
    return QStringLiteral("\u201c%1\u201d was changed on another device, so it was not deleted.")
        .arg(title);
}

QString restoreDraftText(const QString& title)
{
    return QStringLiteral("Larkpad closed while you were editing \u201c%1\u201d. Restore your "
                          "edits?")
        .arg(title);
}
