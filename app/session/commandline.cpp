// The client's command line, read before anything needs a display.
#include "session/commandline.h"

#include "buildconfig.h"

#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>

namespace {

// What the toolkit's application object takes from the command line itself.
const char* const kToolkitValueOptions[] = {"platform",
                                            "platformpluginpath",
                                            "platformtheme",
                                            "plugin",
                                            "qwindowgeometry",
                                            "qwindowicon",
                                            "qwindowtitle",
                                            "session",
                                            "style",
                                            "stylesheet",
                                            "display",
                                            "geometry",
                                            "title",
                                            "name",
                                            "visual",
                                            "ncols",
                                            "cmap",
                                            "fn",
                                            "font",
                                            "bg",
                                            "background",
                                            "fg",
                                            "foreground",
                                            "btn",
                                            "button",
                                            "qmljsdebugger"};
// These toolkit options take no value.
const char* const kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// The option is taken by value, so the flag is set on this copy before it is registered. The
// parser then accepts the option without listing it.
void hide(QCommandLineParser& parser, QCommandLineOption option)
{
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
}

} // namespace

// The arguments are read from a copy, and argv is left as it came. The application object can
// therefore still read the toolkit options from it.
std::optional<int> handleCommandLine(int argc, char** argv)
{
    QStringList arguments;
    // The parser treats the first entry, argv[0], as the program name, not as a positional
    // argument.
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Your notes as a board of coloured cards. Starts with the sign-in dialog "
                       "unless a token is stored.\nTESSELO_API sets the service origin."));
    // "-platform xcb" is one option with a value, as the toolkit reads it.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and exits."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version and exits."));
    parser.addOption(help);
    parser.addOption(version);
    // Each one takes a value, so "-style fusion" is read as one option and not as a stray
    // argument.
    for (const char* name : kToolkitValueOptions)
        hide(parser,
             QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    for (const char* name : kToolkitFlags)
        hide(parser, QCommandLineOption(QString::fromLatin1(name)));

    const QString program = QStringLiteral("larkpad");
    // Parsing fails on an unknown option or a missing value. A positional argument is refused here
    // as well.
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        // For "larkpad foo" this prints "larkpad: Unexpected argument 'foo'." and then "Try
        // 'larkpad --help'." The exit code is 2.
        const QString error = parser.positionalArguments().isEmpty()
                                  ? parser.errorText()
                                  : QStringLiteral("Unexpected argument '%1'.")
                                        .arg(parser.positionalArguments().constFirst());
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", qPrintable(program), qPrintable(error),
                     qPrintable(program));
        return 2;
    }
    // Help is checked before version, so "-h -v" prints only the help.
    if (parser.isSet(help)) {
        // The options listing is fixed text. An option added to the parser must also be added here
        // to show up.
        std::printf("Usage: %s [options]\n%s\n\nOptions:\n"
                    "  -h, --help     Shows this help and exits.\n"
                    "  -v, --version  Shows the version and exits.\n"
                    "\nThe toolkit's own options (such as -platform or -style) are accepted "
                    "too.\n",
                    qPrintable(program), qPrintable(parser.applicationDescription()));
        return 0;
    }
    if (parser.isSet(version)) {
        // LARKPAD_VERSION, from buildconfig.h, is printed as a C string.
        std::printf("%s %s\n", qPrintable(program), LARKPAD_VERSION);
        return 0;
    }
    // No value means the program goes on to start.
    return std::nullopt;
}
