// The client's command line, run as a process with no display at all: what prints, what
// starts nothing, and the exit codes.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

class CommandLine : public QObject {
    Q_OBJECT

private slots:
    void runsWithoutADisplay_data();
    void runsWithoutADisplay();
};

// Each row gives the arguments, the expected exit code, the text stdout must hold when the exit
// code is 0, and the text stderr must hold otherwise.
void CommandLine::runsWithoutADisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString version = QStringLiteral("larkpad " LARKPAD_VERSION "\n");
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << QString();
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << QString();
    // A toolkit option taken with its value does not count as an unexpected argument, so the
    // version still prints and the exit code is 0.
    QTest::newRow("a toolkit option, then --version")
        << QStringList{"-platform", "offscreen", "--version"} << 0 << version << QString();
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: larkpad [options]"
                            << QString();
    // The short help flag is checked by the help text listing the version option, not by its first
    // line.
    QTest::newRow("-h") << QStringList{"-h"} << 0 << "--version" << QString();
    QTest::newRow("an unknown option")
        << QStringList{"--bogus"} << 2 << QString() << "larkpad: Unknown option 'bogus'.";
    QTest::newRow("an argument") << QStringList{"notes.txt"} << 2 << QString()
                                 << "larkpad: Unexpected argument 'notes.txt'.";
    // A toolkit option whose value is missing fails with exit code 2, like the client's own
    // argument errors.
    QTest::newRow("a toolkit option without its value")
        << QStringList{"-platform"} << 2 << QString() << "Missing value after '-platform'";
}

void CommandLine::runsWithoutADisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // The display variables and the platform choice are removed, so any attempt to open a window
    // has no display to reach; these arguments must be handled before that.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(QStringLiteral(LARKPAD_BIN), arguments);
    // A process that hangs, for example while waiting for a display, fails the row after 20
    // seconds.
    QVERIFY(client.waitForFinished(20000));
    const QString stdOut = QString::fromLocal8Bit(client.readAllStandardOutput());
    const QString stdErr = QString::fromLocal8Bit(client.readAllStandardError());
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), exitCode);
    if (exitCode == 0) {
        // On success the expected text must appear in stdout and stderr must stay empty.
        QVERIFY2(stdOut.startsWith(out) || stdOut.contains(out), qPrintable(stdOut));
        QCOMPARE(stdErr, QString());
    } else {
        // On failure nothing goes to stdout, and stderr must name the problem and point to the
        // help option.
        QCOMPARE(stdOut, QString());
        QVERIFY2(stdErr.contains(err) && stdErr.contains(QLatin1String("--help")),
                 qPrintable(stdErr));
    }
}

// The test runner itself needs no display either.
QTEST_GUILESS_MAIN(CommandLine)
#include "tst_commandline.moc"
