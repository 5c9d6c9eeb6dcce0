#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/base/log_sink.h"

namespace wendrake::service {

// A failure of the database. `full` tells that the disk or the file system ran out of room, so
// the request that met it can be answered as such.
class DatabaseError : public std::runtime_error {
  public:
    DatabaseError(const std::string &what, bool full) : std::runtime_error(what), full_(full) {}
    bool full() const { return full_; }

  private:
    bool full_;
};

class Statement;

// One SQLite database in write-ahead-log mode with full synchronous commits: once a commit
// returns, the change survives a power cut. Not shared between threads without a lock around it.
class Database {
  public:
    // Opens or creates `file` (mode 0600). A file that SQLite cannot read as a database is moved
    // aside as "<file>.damaged-<seconds>" and a new one is started, with a line in the log and
    // `*set_aside` (when given) made true.
    static Database open(const std::filesystem::path &file, const LogSink &log,
                         bool *set_aside = nullptr);

    Database(Database &&other) noexcept;
    Database &operator=(Database &&) = delete;
    ~Database();

    // Runs one or more statements that take no parameters.
    void exec(const std::string &sql);

    Statement prepare(const std::string &sql);

    // Brings the schema up to date: `steps[i]` takes a database from version i to i + 1, and
    // each step commits together with the new number in `PRAGMA user_version`, so a crash
    // between steps resumes at the next one. A database of a later version than `steps` knows
    // is refused rather than written in a form its own version may not read.
    void migrate(const std::vector<std::string> &steps);

  private:
    explicit Database(const std::filesystem::path &file);
    friend class Statement;
    friend class Transaction;
    [[noreturn]] void fail(const std::string &what) const;

    sqlite3 *db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
  public:
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&) = delete;
    ~Statement();

    Statement &bind(int index, const std::string &text);
    Statement &bind(int index, std::int64_t number);

    // Steps once: true while a row is at hand.
    bool step();
    // Steps to the end; for statements that answer no rows.
    void run();
    // Makes the statement ready for new parameters.
    void reset();

    std::string text(int column) const;
    std::int64_t number(int column) const;
    // Whether the column holds a value of the kind its reader expects.
    bool is_text(int column) const;
    bool is_number(int column) const;

  private:
    friend class Database;
    Statement(Database &db, sqlite3_stmt *statement) : db_(&db), statement_(statement) {}

    Database *db_;
    sqlite3_stmt *statement_;
};

// BEGIN IMMEDIATE on construction; rolled back unless commit() was reached.
class Transaction {
  public:
    explicit Transaction(Database &db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

  private:
    Database &db_;
    bool done_ = false;
};

}  // namespace wendrake::service
