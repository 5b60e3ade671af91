// The path a user takes, measured from outside the program: the real larkpad in a real window
// under Xvfb, accessibility on, in a private D-Bus session with an unlocked keyring, against a
// recording service in this process that answers at once with N notes.
// - sign-in: the e-mail and password typed into the sign-in dialog, then a click on its button
//   (an X input event), to the first card on screen: the first card's title, as the screen shows
//   it once the board is done, read back from the X server (the driver polls its pixels);
// - a keystroke in the search right after the first cards, while the idle measuring of the
//   cards is still under way, keeping every card: from the key sent to the X server to the
//   search field showing it on screen; and the same key once the measuring has long finished.
// - the same through the accessibility bus alone, as an assistive tool finds it, with a
//   listener subscribed to what a screen reader asks for: sign-in to the first card in the
//   tree, and search keys (one that narrows to one card, clearing, one that keeps every card)
//   until the tree shows the field's text and the cards they leave, right after the first
//   cards and once the board has settled.
// The driver (real_path.py) runs the display and the client and prints one line per run; this
// program serves the notes and prints the medians beside their limits. Checks nothing.
#include "support/recordingserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTimer>

#include "benchnotes.h"

#include <algorithm>
#include <cstdio>

namespace {

double median(QList<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Runs the driver for one board size; returns its figures by name, every run's value in order.
QMap<QString, QList<double>> drive(const QString& client, const QString& origin, int notes,
                                   int runs, const QString& mode)
{
    QProcess driver;
    driver.setStandardErrorFile(QProcess::nullDevice());
    QMap<QString, QList<double>> figures;
    QEventLoop loop;
    QByteArray out;
    QObject::connect(&driver, &QProcess::readyReadStandardOutput, &loop, [&] {
        out += driver.readAllStandardOutput();
        for (qsizetype end = out.indexOf('\n'); end >= 0; end = out.indexOf('\n')) {
            const QList<QByteArray> words = out.left(end).trimmed().split(' ');
            out.remove(0, end + 1);
            if (words.size() == 2 && !words.at(0).startsWith('#'))
                figures[QString::fromLatin1(words.at(0))].append(words.at(1).toDouble());
            else if (!words.isEmpty())
                std::printf("  %s\n", words.join(' ').constData());
        }
    });
    QObject::connect(&driver, &QProcess::finished, &loop, &QEventLoop::quit);
    driver.start(QStringLiteral("dbus-run-session"),
                 {QStringLiteral("--"), QStringLiteral("/usr/bin/python3"),
                  QStringLiteral(LARKPAD_REAL_PATH_DRIVER), client, origin, QString::number(notes),
                  QString::number(runs), mode});
    if (!driver.waitForStarted())
        return figures;
    loop.exec();
    return figures;
}

// The first three figures of /proc/loadavg: the other processes on the shared cores.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Sizes may be given on the command line; the runs per size with -r N, and another build of
    // the client (to compare two) with -c PATH; --pixels or --atspi measures only that way.
    int runs = 5;
    QStringList modes{QStringLiteral("pixels"), QStringLiteral("atspi")};
    QString client = QStringLiteral(LARKPAD_BIN);
    QList<int> sizes;
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("-r") && i + 1 < args.size())
            runs = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("-c") && i + 1 < args.size())
            client = args.at(++i);
        else if (args.at(i) == QLatin1String("--pixels") || args.at(i) == QLatin1String("--atspi"))
            modes = QStringList{args.at(i).mid(2)};
        else
            sizes.append(args.at(i).toInt());
    }
    if (sizes.isEmpty())
        sizes = {10, 1000, 5000, 10000, 20000};

    RecordingServer server;
    server.listen();
    server.setKeepAlive(true);
    server.answerAside("/api/auth/native-login",
                       ScriptedReply::json(200, {{"token", "bench-real-path-token"}}));
    server.answerAside(
        "/api/me", ScriptedReply::json(
                       200, {{"name", "Bench"}, {"email", "bench@example.org"}, {"plan", "Team"}}));
    server.answerAside("/api/notes?archived=true",
                       ScriptedReply::json(200, {{QStringLiteral("notes"), QJsonArray()}}));

    const QMap<int, int> signInLimit{{5000, 400}, {20000, 700}};
    const bool accessible = qgetenv("LARKPAD_REAL_PATH_A11Y") != "0";
    std::printf("The real larkpad under Xvfb, accessibility %s, a service answering at once; "
                "medians of %d runs in ms; load average %s\n",
                accessible ? "on" : "off", runs, qPrintable(loadAverage()));
    for (const int notes : sizes) {
        // Halfway down, the only note with a "q" in it: the key that narrows to one card.
        QJsonArray list = benchNotes(notes, true);
        QJsonObject unique = list.at(notes / 2).toObject();
        unique.insert(QStringLiteral("title"), QStringLiteral("Quarterly review"));
        list.replace(notes / 2, unique);
        server.setDefaultReply(ScriptedReply::json(200, {{QStringLiteral("notes"), list}}));
        QMap<QString, QList<double>> figures;
        for (const QString& mode : std::as_const(modes)) {
            const QMap<QString, QList<double>> more =
                drive(client, server.origin(), notes, runs, mode);
            for (auto it = more.cbegin(); it != more.cend(); ++it)
                figures[it.key()] += it.value();
        }
        server.clearRequests();
        const auto line = [&](const char* what, const QString& key, int limit) {
            if (!figures.contains(key))
                return;
            const QList<double> values = figures.value(key);
            QString all;
            for (double value : values)
                all += QString::number(value, 'f', 0) + QLatin1Char(' ');
            std::printf("%6d notes: %-58s %7.1f%s  [%s]\n", notes, what, median(values),
                        limit > 0 ? qPrintable(QStringLiteral(" (limit %1)").arg(limit)) : "",
                        qPrintable(all.trimmed()));
        };
        line("sign-in click to the first cards on screen", QStringLiteral("signin"),
             signInLimit.value(notes));
        line("  processor time on that path, all threads", QStringLiteral("cpu"), 0);
        line("  processor time on that path, GUI thread", QStringLiteral("guicpu"), 0);
        line("first keystroke, every card kept, measuring under way", QStringLiteral("key"),
             notes >= 10000 ? 16 : 0);
        line("  (the key was sent this long after the first cards)", QStringLiteral("keyafter"), 0);
        line("an assistive tool asks (two calls) right after the cards", QStringLiteral("atspi"),
             0);
        line("a keystroke once measuring has finished", QStringLiteral("keylater"), 0);
        // Through the accessibility bus alone.
        const int keyLimit = notes >= 20000 ? 100 : 0;
        line("assistive tool: sign-in click to the first card in the tree",
             QStringLiteral("a11y_signin"), notes >= 20000 ? 700 : 0);
        line("  processor time on that path, all threads", QStringLiteral("a11y_cpu"), 0);
        line("  processor time on that path, GUI thread", QStringLiteral("a11y_guicpu"), 0);
        line("  key narrowing to one card, right after the first cards",
             QStringLiteral("a11y_one_early"), keyLimit);
        line("  key clearing the search, right after the first cards",
             QStringLiteral("a11y_clear_early"), keyLimit);
        line("  key keeping every card, right after the first cards",
             QStringLiteral("a11y_all_early"), keyLimit);
        line("  key narrowing to one card, settled", QStringLiteral("a11y_one"), keyLimit);
        line("  key clearing the search, settled", QStringLiteral("a11y_clear"), keyLimit);
        line("  key keeping every card, settled", QStringLiteral("a11y_all"), keyLimit);
        line("  events the screen reader's listener received per run", QStringLiteral("events"),
             0);
        std::printf("%6d notes: load average afterwards %s\n", notes, qPrintable(loadAverage()));
        std::fflush(stdout);
    }
    return 0;
}
