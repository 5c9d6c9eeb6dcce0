#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/base/log_sink.h"

namespace wendrake::service {

// A failure of the database, with SQLite's (extended) result code.
class DatabaseError : public std::runtime_error {
  public:
    DatabaseError(const std::string &what, int code) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    // The disk or the file system ran out of room, so the request that met it can be answered
    // as such.
    bool full() const { return (code_ & 0xff) == SQLITE_FULL; }
    // The file is not a database SQLite can read, or its content is broken. Only this justifies
    // setting a database aside: a busy, locked or unreadable one is whole and must be left alone.
    bool damaged() const {
        return (code_ & 0xff) == SQLITE_CORRUPT || (code_ & 0xff) == SQLITE_NOTADB;
    }

  private:
    int code_;
};

// What opening a damaged database does: set it aside and start afresh, or refuse. A process that
// may share the file with a running service (adding an account) must not move it from under it.
enum class OnDamage { set_aside, refuse };

class Statement;

// One SQLite database in write-ahead-log mode with full synchronous commits: once a commit
// returns, the change survives a power cut. Not shared between threads without a lock around it.
class Database {
  public:
    // How long a statement waits for another connection's write lock, unless told otherwise.
    static constexpr std::chrono::milliseconds default_busy_timeout{5000};

    // Opens or creates `file` (mode 0600) and runs SQLite's quick check on it. A damaged file
    // (SQLITE_CORRUPT, SQLITE_NOTADB, or a check that does not answer "ok") is moved aside as
    // "<file>.damaged-<seconds>" and a new one is started, with a line in the log and
    // `*set_aside` (when given) made true; with OnDamage::refuse it is refused instead. Any other
    // failure (busy, locked, a permission or disk error) is thrown with the file left as it is.
    static Database open(const std::filesystem::path &file, const LogSink &log,
                         bool *set_aside = nullptr, OnDamage on_damage = OnDamage::set_aside);

    Database(Database &&other) noexcept;
    Database &operator=(Database &&) = delete;
    ~Database();

    // Runs one or more statements that take no parameters.
    void exec(const std::string &sql);

    Statement prepare(const std::string &sql);

    // Brings the schema up to date: `steps[i]` takes a database from version i to i + 1, and
    // each step commits together with the new number in `PRAGMA user_version`, so a crash
    // between steps resumes at the next one. The version is read inside the step's write
    // transaction, so two processes opening the database at once never run a step twice. A
    // database of a later version than `steps` knows is refused rather than written in a form
    // its own version may not read.
    void migrate(const std::vector<std::string> &steps);

    // How long a statement waits for another connection's write lock before it fails as busy.
    void busy_timeout(std::chrono::milliseconds wait);

  private:
    explicit Database(const std::filesystem::path &file);
    friend class Statement;
    friend class Transaction;
    [[noreturn]] void fail(const std::string &what) const;
    std::int64_t user_version();
    std::string file_name() const;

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
