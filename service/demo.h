#pragma once

#include <QString>

class Store;

namespace Demo {

inline const QString kEmail = QStringLiteral("demo@corvane.example");

enum class Outcome { Created, PasswordReset, Failed };

// Creates the demo account with a dozen sample notes, or, when it exists, only gives it the new
// password (which signs out its tokens) and leaves its notes as they are.
Outcome setUp(Store* store, const QString& password);

} // namespace Demo
