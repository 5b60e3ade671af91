#include "commandline.h"
#include "startup.h"

#include <QApplication>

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
    return runLarkpad(app);
}
