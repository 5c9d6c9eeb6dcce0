/*
 * Wraps an SQLite connection, its prepared statements and its transactions in objects that release
 * them on destruction. A Database is opened, brought up to date by `migrate`, and then hands out
 * Statements, which are bound, stepped and read. SQLite errors end in `fail`, which throws a
 * DatabaseError that also tells whether the disk was full. Statements and Transactions refer back
 * to their Database object, so it must stay in place while they are used. The connection is opened
 * without SQLite's own mutex, so callers must keep two threads from using it at once.
 */
#include "service/store/database.h"

#include <sys/stat.h>

#include <ctime>
#include <system_error>

namespace wendrake::service {
namespace {

// How long a statement waits for another connection's lock before it fails.
constexpr int busy_timeout_ms = 5000;

bool is_full(int code) {
    // Extended codes keep the primary code in the low byte: 266, a read error, gives 10, the
    // general I/O error.
    return (code & 0xff) == SQLITE_FULL;
}

}  // namespace

Database::Database(const std::filesystem::path &file) {
    // The database, its log and its shared-memory index hold the service's records: owner only.
    const mode_t previous = ::umask(077);
    // The umask belongs to the whole process, so it is put back right after the open, before
    // anything can throw. It affects only a file created here; an existing one keeps its mode.
    const int opened = sqlite3_open_v2(
        file.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    ::umask(previous);
    if (opened != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // it is null when SQLite could not allocate one. The message is copied before the close
        // frees it.
        const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open " + file.string() + ": " + why, is_full(opened));
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process (an --add-account beside a running service) may hold the write lock.
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    try {
        // WAL: a commit appends to the log and syncs it once; FULL makes that sync happen
        // before the commit returns, which is what lets a reply promise durability.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON");
    } catch (...) {
        // The destructor doesn't run for an object whose constructor throws, so the handle is
        // closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Database Database::open(const std::filesystem::path &file, const LogSink &log, bool *set_aside) {
    try {
        Database db(file);
        Statement check = db.prepare("PRAGMA quick_check");
        // quick_check answers with a single row "ok" when it finds nothing, otherwise with rows
        // describing the problems.
        if (!check.step() || check.text(0) != "ok") {
            throw DatabaseError(file.string() + " fails its check", false);
        }
        return db;
    } catch (const DatabaseError &damage) {
        // A full disk is no damage to the file, and without a file there is nothing to move aside;
        // both go to the caller. By now unwinding has finalized the check and closed the
        // connection, so the file can be renamed.
        if (damage.full() || !std::filesystem::exists(file)) {
            throw;
        }
        const std::string aside =
            file.string() + ".damaged-" + std::to_string(static_cast<long long>(::time(nullptr)));
        log("warning: " + std::string(damage.what()) + "; moved aside as " + aside +
            ", starting afresh");
        std::filesystem::rename(file, aside);
        // The log and its index belong to the old file and must not lie beside a new database of
        // the same name. Either may be missing, so errors are ignored.
        for (const char *suffix : {"-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::rename(file.string() + suffix, aside + suffix, ignored);
        }
        // Only ever set to true, so the caller has to start it at false; null means the caller
        // doesn't want to know.
        if (set_aside) {
            *set_aside = true;
        }
        return Database(file);
    }
}

Database::Database(Database &&other) noexcept : db_(other.db_) {
    // Leaves the source with a null handle, which its destructor closes without effect.
    other.db_ = nullptr;
}

Database::~Database() {
    // Unlike sqlite3_close, this accepts statements that are still alive: the connection is freed
    // once the last of them is finalized.
    sqlite3_close_v2(db_);
}

void Database::fail(const std::string &what) const {
    // Reads the connection's latest error, so it must be called before another SQLite call
    // replaces it.
    const int code = sqlite3_extended_errcode(db_);
    throw DatabaseError(what + ": " + sqlite3_errmsg(db_), is_full(code));
}

void Database::exec(const std::string &sql) {
    // Runs several statements separated by semicolons; rows they return are dropped.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("database");
    }
}

void Database::migrate(const std::vector<std::string> &steps) {
    Statement read = prepare("PRAGMA user_version");
    read.step();
    // A new database has version 0. The version counts the steps already applied: at 1 with three
    // steps, steps[1] and steps[2] run and leave 2, then 3. New steps may therefore only be
    // appended.
    const std::int64_t version = read.number(0);
    if (version > static_cast<std::int64_t>(steps.size())) {
        throw DatabaseError("the database is of version " + std::to_string(version) +
                                ", made by a later release; this one knows up to " +
                                std::to_string(steps.size()),
                            false);
    }
    for (auto step = static_cast<std::size_t>(version); step < steps.size(); ++step) {
        Transaction transaction(*this);
        exec(steps[step]);
        // Written in the step's own transaction, so after a crash the step and its number are
        // either both there or both absent.
        exec("PRAGMA user_version = " + std::to_string(step + 1));
        transaction.commit();
    }
}

Statement Database::prepare(const std::string &sql) {
    sqlite3_stmt *statement = nullptr;
    // Only the first statement in `sql` is compiled; with no tail pointer, text after it would go
    // unnoticed.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
        fail("database");
    }
    return Statement(*this, statement);
}

Statement::Statement(Statement &&other) noexcept : db_(other.db_), statement_(other.statement_) {
    other.statement_ = nullptr;
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement &Statement::bind(int index, const std::string &text) {
    // Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so the string may be a temporary.
    if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        db_->fail("database");
    }
    return *this;
}

Statement &Statement::bind(int index, std::int64_t number) {
    if (sqlite3_bind_int64(statement_, index, number) != SQLITE_OK) {
        db_->fail("database");
    }
    return *this;
}

bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result != SQLITE_DONE) {
        // Ends the failed run; sqlite3_reset reports the same error again, so `fail` still finds
        // its code and message.
        sqlite3_reset(statement_);
        db_->fail("database");
    }
    return false;
}

void Statement::run() {
    // For statements whose rows don't matter; an error is thrown from `step`.
    while (step()) {
    }
}

void Statement::reset() {
    // A statement must be reset before it is bound again. Clearing as well turns parameters not
    // bound anew into NULL instead of keeping the last run's values.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::string Statement::text(int column) const {
    // The pointer is fetched before the size, the order SQLite asks for. It is null for NULL and
    // for an empty value, and both become an empty string.
    const auto *bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(static_cast<const char *>(bytes), static_cast<std::size_t>(size))
                 : std::string();
}

std::int64_t Statement::number(int column) const {
    // NULL reads as 0 here, so `is_number` is needed to tell them apart.
    return sqlite3_column_int64(statement_, column);
}

bool Statement::is_text(int column) const {
    // Ask before calling `text` or `number`: once SQLite has converted a value, its reported type
    // is undefined.
    return sqlite3_column_type(statement_, column) == SQLITE_TEXT;
}

bool Statement::is_number(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

Transaction::Transaction(Database &db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the changes. Transactions don't nest: a second BEGIN fails.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        // Calls SQLite directly because `exec` may throw, which in a destructor would end the
        // program.
        sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT succeeded; if it throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace wendrake::service
