#pragma once

#include <QString>

// Where the service's data lives, as given to --db: a PostgreSQL database named by a
// postgresql://USER@HOST:PORT/DBNAME URL, or else a SQLite file. The URL holds no password:
// libpq takes it from PGPASSFILE, PGPASSWORD or ~/.pgpass.
struct DatabaseAddress {
    enum class Kind { SQLite, PostgreSQL };

    Kind kind = Kind::SQLite;
    QString path; // the SQLite file
    QString user;
    QString host;
    int port = 0;
    QString database;

    // False with a message in *error for a URL that is not of the form above (a password in
    // it, characters outside a plain name); the message never repeats the text given.
    static bool parse(const QString& text, DatabaseAddress* address, QString* error);
    bool isPostgres() const { return kind == Kind::PostgreSQL; }
    // What the operator's messages show: the file, or the URL, which holds no secret.
    QString display() const;
};
