#include "service/store/database.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <system_error>

namespace wendrake::service {
Database::Database(const std::filesystem::path &file) {
    // The database, its log and its shared-memory index hold the service's records: owner only.
    const mode_t previous = ::umask(077);
    const int opened = sqlite3_open_v2(
        file.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    ::umask(previous);
    if (opened != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open " + file.string() + ": " + why, opened);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process (an --add-account beside a running service) may hold the write lock.
    busy_timeout(default_busy_timeout);
    try {
        // WAL: a commit appends to the log and syncs it once; FULL makes that sync happen
        // before the commit returns, which is what lets a reply promise durability.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Database Database::open(const std::filesystem::path &file, const LogSink &log, bool *set_aside,
                        OnDamage on_damage) {
    try {
        Database db(file);
        Statement check = db.prepare("PRAGMA quick_check");
        if (!check.step() || check.text(0) != "ok") {
            throw DatabaseError(file.string() + " fails its check", SQLITE_CORRUPT);
        }
        return db;
    } catch (const DatabaseError &failure) {
        if (!failure.damaged() || !std::filesystem::exists(file)) {
            throw DatabaseError("cannot use " + file.string() + ": " +
                                    sqlite3_errstr(failure.code()) + "; it is left as it is",
                                failure.code());
        }
        if (on_damage == OnDamage::refuse) {
            throw DatabaseError(file.string() + " is damaged (" + sqlite3_errstr(failure.code()) +
                                    "); start the service on its folder to set it aside",
                                failure.code());
        }
        const std::string aside =
            file.string() + ".damaged-" + std::to_string(static_cast<long long>(::time(nullptr)));
        log("warning: " + std::string(failure.what()) + "; moved aside as " + aside +
            ", starting afresh");
        std::filesystem::rename(file, aside);
        for (const char *suffix : {"-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::rename(file.string() + suffix, aside + suffix, ignored);
        }
        if (set_aside) {
            *set_aside = true;
        }
        return Database(file);
    }
}

Database::Database(Database &&other) noexcept : db_(other.db_) {
    other.db_ = nullptr;
}

Database::~Database() {
    sqlite3_close_v2(db_);
}

void Database::fail(const std::string &what) const {
    throw DatabaseError(what + ": " + sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

void Database::exec(const std::string &sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("database");
    }
}

void Database::migrate(const std::vector<std::string> &steps) {
    std::int64_t version = 0;
    try {
        while (true) {
            Transaction transaction(*this);
            version = user_version();
            if (version < 0 || version >= static_cast<std::int64_t>(steps.size())) {
                break;
            }
            exec(steps[static_cast<std::size_t>(version)]);
            exec("PRAGMA user_version = " + std::to_string(version + 1));
            transaction.commit();
        }
    } catch (const DatabaseError &failure) {
        throw DatabaseError("cannot bring " + file_name() + " up to date: " +
                                sqlite3_errstr(failure.code()) + "; it is left as it is",
                            failure.code());
    }
    if (version != static_cast<std::int64_t>(steps.size())) {
        throw DatabaseError(file_name() + " is of version " + std::to_string(version) +
                                ", made by a later release; this one knows up to " +
                                std::to_string(steps.size()),
                            SQLITE_ERROR);
    }
}

std::int64_t Database::user_version() {
    Statement read = prepare("PRAGMA user_version");
    read.step();
    return read.number(0);
}

std::string Database::file_name() const {
    const char *name = sqlite3_db_filename(db_, "main");
    return name && *name ? name : "the database";
}

void Database::busy_timeout(std::chrono::milliseconds wait) {
    sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
}

Statement Database::prepare(const std::string &sql) {
    sqlite3_stmt *statement = nullptr;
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
        sqlite3_reset(statement_);
        db_->fail("database");
    }
    return false;
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::string Statement::text(int column) const {
    const auto *bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(static_cast<const char *>(bytes), static_cast<std::size_t>(size))
                 : std::string();
}

std::int64_t Statement::number(int column) const {
    return sqlite3_column_int64(statement_, column);
}

bool Statement::is_text(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_TEXT;
}

bool Statement::is_number(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

Transaction::Transaction(Database &db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

}  // namespace wendrake::service
