#pragma once

#include <optional>

// Reads the command line before anything needs a display: "--help" and "--version" print and
// end the program, an unknown option or argument is an error (exit code 2). The toolkit's own
// options ("-platform xcb", "-style ...") pass through to the application object. Returns the
// exit code when the program should end, nothing when it should start.
std::optional<int> handleCommandLine(int argc, char** argv);
