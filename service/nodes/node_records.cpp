/*
 * Keeps the node's bookkeeping as rows of one SQLite database. An upload starts as a row in
 * uploads, gathers rows in parts, and complete() trades it for a row in objects and one in
 * completed, while expire() clears away what was left idle. These methods change rows and leave
 * the disk alone: a file name that has lost its row is returned, and the caller removes the file
 * once the change is committed. Changes that take several statements run inside a Transaction. At
 * start-up the plain listings feed a check whose result comes back through apply().
 */
#include "service/nodes/node_records.h"

namespace wendrake::service {
namespace {

// The schema, one step per version (see Database::migrate). Version 1: folders of earlier
// releases hold these tables at version 0, hence IF NOT EXISTS.
constexpr char schema_1[] = R"(
CREATE TABLE IF NOT EXISTS objects(
    id INTEGER PRIMARY KEY,
    account TEXT NOT NULL,
    key TEXT NOT NULL,
    file TEXT NOT NULL,
    size INTEGER NOT NULL,
    UNIQUE(account, key));
CREATE TABLE IF NOT EXISTS uploads(
    id TEXT PRIMARY KEY,
    account TEXT NOT NULL,
    key TEXT NOT NULL,
    touched INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS uploads_by_account ON uploads(account);
CREATE INDEX IF NOT EXISTS uploads_by_age ON uploads(touched);
CREATE TABLE IF NOT EXISTS parts(
    upload TEXT NOT NULL REFERENCES uploads(id) ON DELETE CASCADE,
    number INTEGER NOT NULL,
    file TEXT NOT NULL,
    size INTEGER NOT NULL,
    etag TEXT NOT NULL,
    PRIMARY KEY(upload, number));
CREATE TABLE IF NOT EXISTS completed(
    id TEXT PRIMARY KEY,
    account TEXT NOT NULL,
    key TEXT NOT NULL,
    parts TEXT NOT NULL,
    finished INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS completed_by_age ON completed(finished);
)";
// Version 2: a listing reads an account's keys in pieces; the records whose file could not be
// checked at start-up are kept aside.
constexpr char schema_2[] = R"(
CREATE INDEX objects_by_account ON objects(account, id);
CREATE TABLE set_aside(
    file TEXT PRIMARY KEY,
    folder TEXT NOT NULL,
    record TEXT NOT NULL,
    reason TEXT NOT NULL,
    since INTEGER NOT NULL);
)";

// Every row `sql` answers, each made into a Row by `make`.
template <typename Row, typename Make>
std::vector<Row> all_rows(Database &db, const char *sql, Make make) {
    std::vector<Row> rows;
    // The same statement is passed to `make` for one row after another, so `make` has to copy out
    // whatever its Row keeps.
    Statement select = db.prepare(sql);
    while (select.step()) {
        rows.push_back(make(select));
    }
    return rows;
}

}  // namespace

NodeRecords::NodeRecords(Database db) : db_(std::move(db)) {
    // A step's place in this list is its version, so new steps go at the end. An edit to schema_1
    // would not reach a database already past version 1, and schema_2 has no IF NOT EXISTS, so it
    // can run only once on a database.
    db_.migrate({schema_1, schema_2});
}

// The row id serves as the cursor, so a listing can stop and go on later without holding a
// statement open. With ids 3, 5 and 9 and `after` 3, the keys of 5 and 9 are handed over; if
// `take` answers false at 5, the result is 5 and the next call begins with 9.
std::int64_t NodeRecords::keys_after(const std::string &account, std::int64_t after,
                                     const std::function<bool(const std::string &key)> &take) {
    Statement select =
        db_.prepare("SELECT id, key FROM objects WHERE account = ? AND id > ? ORDER BY id");
    // Placeholders are counted from 1, result columns from 0, here and in the methods below.
    select.bind(1, account).bind(2, after);
    while (select.step()) {
        // Moved on before `take` is asked, so the key at which it answers false counts as handed
        // over and is not offered again.
        after = select.number(0);
        if (!take(select.text(1))) {
            break;
        }
    }
    return after;
}

std::optional<std::string> NodeRecords::object_file(const std::string &account,
                                                    const std::string &key) {
    // UNIQUE(account, key) allows at most one such row, so a single step settles it.
    Statement select = db_.prepare("SELECT file FROM objects WHERE account = ? AND key = ?");
    select.bind(1, account).bind(2, key);
    if (!select.step()) {
        return std::nullopt;
    }
    return select.text(0);
}

std::int64_t NodeRecords::open_uploads(const std::string &account) {
    Statement count = db_.prepare("SELECT COUNT(*) FROM uploads WHERE account = ?");
    // COUNT(*) yields one row even when nothing matches, so the step needs no check and the answer
    // is then 0.
    count.bind(1, account).step();
    return count.number(0);
}

void NodeRecords::add_upload(const std::string &id, const std::string &account,
                             const std::string &key, std::int64_t now) {
    // A plain INSERT: an id that already exists violates the primary key and fails, instead of
    // taking over the other upload.
    db_.prepare("INSERT INTO uploads(id, account, key, touched) VALUES(?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, account)
        .bind(3, key)
        .bind(4, now)
        .run();
}

// An unknown id, another account's id and an upload idle for too long all give nullopt, so the
// caller cannot tell them apart. An upload touched exactly at `since` still counts, which matches
// expire(), where only a smaller time is removed.
std::optional<std::string> NodeRecords::upload_key(const std::string &id,
                                                   const std::string &account, std::int64_t since) {
    Statement select =
        db_.prepare("SELECT key FROM uploads WHERE id = ? AND account = ? AND touched >= ?");
    select.bind(1, id).bind(2, account).bind(3, since);
    if (!select.step()) {
        return std::nullopt;
    }
    return select.text(0);
}

std::optional<std::string> NodeRecords::put_part(const std::string &upload, std::int64_t number,
                                                 const std::string &file, std::int64_t size,
                                                 const std::string &etag, std::int64_t now) {
    std::optional<std::string> replaced;
    Transaction transaction(db_);
    // Read before the INSERT below, which overwrites the only row that names the old file.
    Statement previous = db_.prepare("SELECT file FROM parts WHERE upload = ? AND number = ?");
    previous.bind(1, upload).bind(2, number);
    if (previous.step()) {
        replaced = previous.text(0);
    }
    db_.prepare(
           "INSERT OR REPLACE INTO parts(upload, number, file, size, etag) VALUES(?, ?, ?, ?, ?)")
        .bind(1, upload)
        .bind(2, number)
        .bind(3, file)
        .bind(4, size)
        .bind(5, etag)
        .run();
    // Each part renews the upload, so its expiry runs from the last part stored, not from its
    // creation. It shares the part's transaction, so neither is recorded without the other.
    db_.prepare("UPDATE uploads SET touched = ? WHERE id = ?").bind(1, now).bind(2, upload).run();
    transaction.commit();
    return replaced;
}

std::map<std::int64_t, NodeRecords::PartFile> NodeRecords::parts_of(const std::string &upload) {
    std::map<std::int64_t, PartFile> sent;
    Statement select = db_.prepare("SELECT number, file, etag FROM parts WHERE upload = ?");
    select.bind(1, upload);
    while (select.step()) {
        // The primary key (upload, number) gives each number one row, so no entry overwrites
        // another.
        sent[select.number(0)] = {select.text(1), select.text(2)};
    }
    return sent;
}

std::optional<std::pair<std::string, std::string>> NodeRecords::completed(
    const std::string &id, const std::string &account) {
    // The key is returned, not matched in the query, so that the caller can compare it. The second
    // text is the `listed` given to complete(), unchanged.
    Statement done = db_.prepare("SELECT key, parts FROM completed WHERE id = ? AND account = ?");
    done.bind(1, id).bind(2, account);
    if (!done.step()) {
        return std::nullopt;
    }
    return std::pair{done.text(0), done.text(1)};
}

NodeRecords::Unnamed NodeRecords::complete(const std::string &account, const std::string &key,
                                           const std::string &upload, const std::string &file,
                                           std::int64_t size, const std::string &listed,
                                           std::int64_t now) {
    Unnamed unnamed;
    Transaction transaction(db_);
    // With no file the objects table is left alone, but the upload still ends and its completion
    // is still remembered.
    if (!file.empty()) {
        // An empty unnamed.object afterwards means that the key is new, and this picks INSERT over
        // UPDATE. Both statements name file, size, account and key in the same order, so one set
        // of binds serves either.
        Statement previous = db_.prepare("SELECT file FROM objects WHERE account = ? AND key = ?");
        previous.bind(1, account).bind(2, key);
        if (previous.step()) {
            unnamed.object = previous.text(0);
        }
        // An update keeps the key's place in the listing.
        db_.prepare(unnamed.object.empty()
                        ? "INSERT INTO objects(file, size, account, key) VALUES(?, ?, ?, ?)"
                        : "UPDATE objects SET file = ?, size = ? WHERE account = ? AND key = ?")
            .bind(1, file)
            .bind(2, size)
            .bind(3, account)
            .bind(4, key)
            .run();
    }
    // The names have to be collected before the upload is deleted, because ON DELETE CASCADE takes
    // the part rows with it. That covers parts sent but not listed in the completion too. SQLite
    // cascades only on a connection with foreign keys enabled.
    Statement select = db_.prepare("SELECT file FROM parts WHERE upload = ?");
    select.bind(1, upload);
    while (select.step()) {
        unnamed.parts.push_back(select.text(0));
    }
    db_.prepare("DELETE FROM uploads WHERE id = ?").bind(1, upload).run();
    db_.prepare(
           "INSERT OR REPLACE INTO completed(id, account, key, parts, finished) "
           "VALUES(?, ?, ?, ?, ?)")
        .bind(1, upload)
        .bind(2, account)
        .bind(3, key)
        .bind(4, listed)
        .bind(5, now)
        .run();
    transaction.commit();
    return unnamed;
}

std::vector<std::string> NodeRecords::expire(std::int64_t cutoff,
                                             const std::set<std::string> &spared) {
    std::vector<std::string> expired;
    // The ids are gathered first and deleted afterwards, so the query does not walk a table that
    // is changing under it. With a cutoff of 1000, an upload touched at 999 is taken and one
    // touched at 1000 stays.
    Statement select = db_.prepare("SELECT id FROM uploads WHERE touched < ?");
    select.bind(1, cutoff);
    while (select.step()) {
        if (spared.count(select.text(0)) == 0) {
            expired.push_back(select.text(0));
        }
    }
    std::vector<std::string> files;
    Transaction transaction(db_);
    for (const auto &id : expired) {
        // As in complete(), the file names are read while the part rows still exist.
        Statement parts = db_.prepare("SELECT file FROM parts WHERE upload = ?");
        parts.bind(1, id);
        while (parts.step()) {
            files.push_back(parts.text(0));
        }
        db_.prepare("DELETE FROM uploads WHERE id = ?").bind(1, id).run();
    }
    // Completions are forgotten by the same cutoff as idle uploads; after that, a repeated
    // completion no longer finds its earlier answer here.
    db_.prepare("DELETE FROM completed WHERE finished < ?").bind(1, cutoff).run();
    transaction.commit();
    return files;
}

std::vector<NodeRecords::ObjectRow> NodeRecords::objects() {
    return all_rows<ObjectRow>(
        db_, "SELECT id, account, key, file, size FROM objects", [](const Statement &row) {
            // SQLite does not hold a column to its declared type, so an INTEGER column may contain
            // text. The flag tells the caller whether the values read here can be relied on.
            return ObjectRow{row.number(0), row.text(1),
                             row.text(2),   row.text(3),
                             row.number(4), row.is_text(2) && row.is_text(3) && row.is_number(4)};
        });
}

std::vector<std::pair<std::string, std::string>> NodeRecords::uploads() {
    return all_rows<std::pair<std::string, std::string>>(
        db_, "SELECT id, key FROM uploads", [](const Statement &row) {
            return std::pair{row.text(0), row.text(1)};
        });
}

std::vector<NodeRecords::PartRow> NodeRecords::parts() {
    return all_rows<PartRow>(db_, "SELECT upload, number, file, size, etag FROM parts",
                             [](const Statement &row) {
                                 // Only the size is tested for its type; whether the file name is
                                 // usable is left to the caller.
                                 return PartRow{row.text(0),   row.number(1), row.text(2),
                                                row.number(3), row.text(4),   row.is_number(3)};
                             });
}

void NodeRecords::apply(const Verdict &verdict, std::int64_t now) {
    Transaction transaction(db_);
    // Setting aside and dropping share one transaction, so a record cannot vanish from its table
    // without its copy being kept. The file is the primary key here, so setting the same file
    // aside again replaces the earlier entry.
    for (const auto &aside : verdict.set_aside) {
        db_.prepare(
               "INSERT OR REPLACE INTO set_aside(file, folder, record, reason, since) "
               "VALUES(?, ?, ?, ?, ?)")
            .bind(1, aside.file)
            .bind(2, aside.folder)
            .bind(3, aside.record)
            .bind(4, aside.reason)
            .bind(5, now)
            .run();
    }
    for (const auto id : verdict.objects) {
        db_.prepare("DELETE FROM objects WHERE id = ?").bind(1, id).run();
    }
    for (const auto &id : verdict.uploads) {
        db_.prepare("DELETE FROM uploads WHERE id = ?").bind(1, id).run();
    }
    // A listed part may already have gone with its upload above; the DELETE then matches nothing
    // and does no harm.
    for (const auto &[upload, number] : verdict.parts) {
        db_.prepare("DELETE FROM parts WHERE upload = ? AND number = ?")
            .bind(1, upload)
            .bind(2, number)
            .run();
    }
    transaction.commit();
}

std::vector<std::pair<std::string, std::string>> NodeRecords::set_aside_files() {
    // Not limited by `since`, so entries from earlier starts are returned along with new ones.
    return all_rows<std::pair<std::string, std::string>>(
        db_, "SELECT folder, file FROM set_aside", [](const Statement &row) {
            return std::pair{row.text(0), row.text(1)};
        });
}

}  // namespace wendrake::service
