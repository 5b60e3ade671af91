// The larkpad program: its command line, the application object, then the client.
#include "session/commandline.h"
#include "session/startup.h"

#include <QApplication>
#include <QIcon>

// The toolkit's Windows entry point calls qMain; everywhere else it is main itself.
#ifndef Q_OS_WIN
#define qMain main
#endif

int qMain(int argc, char** argv)
{
    if (const std::optional<int> exitCode = handleCommandLine(argc, argv))
        return *exitCode;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Larkpad"));
    // The icon of every window, and the desktop entry that names the program to the desktop.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/larkpad/larkpad.svg")));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.tesselo.Larkpad"));
    return runLarkpad(app);
}
