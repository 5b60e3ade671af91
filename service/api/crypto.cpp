// Password hashing, tokens and random secrets, on libsodium.
#include "api/crypto.h"

#include <sodium.h>

namespace Crypto {

// Ready when sodium_init returns 0 (first success) or 1 (already initialized); only a negative
// result is a failure, so calling it again is harmless.
bool init()
{
    return sodium_init() >= 0;
}

QByteArray hashPassword(const QByteArray& password)
{
    // Sized to libsodium's largest hash string; the hash is written NUL-terminated inside it.
    QByteArray out(crypto_pwhash_STRBYTES, '\0');
    if (crypto_pwhash_str_alg(
            out.data(), password.constData(), static_cast<unsigned long long>(password.size()),
            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
            crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};
    // Cut at that NUL so no trailing zero bytes are stored; verifyPassword adds one back.
    out.truncate(static_cast<int>(qstrnlen(out.constData(), out.size())));
    return out;
}

bool verifyPassword(const QByteArray& storedHash, const QByteArray& password)
{
    // The stored form must reach libsodium NUL-terminated.
    const QByteArray hash = storedHash + '\0';
    // Zero only when the password matches under the salt and limits read from the hash itself; a
    // malformed hash also gives false.
    return crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                    static_cast<unsigned long long>(password.size())) == 0;
}

QString newToken()
{
    QByteArray raw(32, '\0');
    randombytes_buf(raw.data(), static_cast<size_t>(raw.size()));
    const QByteArray text =
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Wipes the raw bytes once encoded; the returned text still holds the token.
    sodium_memzero(raw.data(), static_cast<size_t>(raw.size()));
    return QString::fromLatin1(text);
}

QByteArray tokenDigest(const QByteArray& token)
{
    QByteArray digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(token.constData()),
                       static_cast<unsigned long long>(token.size()));
    return digest;
}

QString randomPassword(int length)
{
    static const char kAlphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // The literal's terminating NUL is left out, so 55 characters are drawn from;
    // randombytes_uniform picks each without modulo bias.
    const uint32_t size = sizeof(kAlphabet) - 1;
    QString out;
    out.reserve(length);
    for (int i = 0; i < length; ++i)
        out.append(QLatin1Char(kAlphabet[randombytes_uniform(size)]));
    return out;
}

} // namespace Crypto
