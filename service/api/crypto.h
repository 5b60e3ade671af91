#pragma once

#include <QByteArray>
#include <QString>

// Password hashing, tokens and random secrets, all on libsodium.
namespace Crypto {

// Must succeed once before any other call.
bool init();

// An Argon2id hash in libsodium's self-describing text form; empty when hashing failed
// (out of memory).
QByteArray hashPassword(const QByteArray& password);
bool verifyPassword(const QByteArray& storedHash, const QByteArray& password);

// 256 random bits, base64url without padding: what the client holds.
QString newToken();
// What is stored for a token: its SHA-256 digest.
QByteArray tokenDigest(const QByteArray& token);

// A password of length characters from an alphabet without look-alike characters.
QString randomPassword(int length);

} // namespace Crypto
