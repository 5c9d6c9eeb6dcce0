#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/store/database.h"

namespace wendrake::service {

// The records of one storage node in its SQLite database; every statement the node runs is
// here. Times are milliseconds of the system clock. Not shared between threads without a lock.
class NodeRecords {
  public:
    // Takes the opened database and brings its schema up to date.
    explicit NodeRecords(Database db);

    // Hands `take` `account`'s keys numbered after `after`, in the order they were first stored,
    // until it answers false; returns the number of the last key handed over (`after` when
    // none was).
    std::int64_t keys_after(const std::string &account, std::int64_t after,
                            const std::function<bool(const std::string &key)> &take);

    // The file of `account`'s object `key`.
    std::optional<std::string> object_file(const std::string &account, const std::string &key);

    std::int64_t open_uploads(const std::string &account);
    void add_upload(const std::string &id, const std::string &account, const std::string &key,
                    std::int64_t now);
    // The key of `account`'s upload `id` if it has been active since `since`.
    std::optional<std::string> upload_key(const std::string &id, const std::string &account,
                                          std::int64_t since);

    // Makes `file` part `number` of upload `upload` in one transaction; the file of the part it
    // replaces, if any.
    std::optional<std::string> put_part(const std::string &upload, std::int64_t number,
                                        const std::string &file, std::int64_t size,
                                        const std::string &etag, std::int64_t now);

    struct PartFile {
        std::string file;
        std::string etag;
    };
    std::map<std::int64_t, PartFile> parts_of(const std::string &upload);

    // The key and list of parts of `account`'s upload `id` if it was completed lately.
    std::optional<std::pair<std::string, std::string>> completed(const std::string &id,
                                                                 const std::string &account);

    // In one transaction: points `account`'s `key` at `file` of `size` (unless `file` is
    // empty), removes the upload and its parts and remembers the completion with its `listed`
    // parts. The files no row names any more: the replaced object's (empty when none) and the
    // parts'.
    struct Unnamed {
        std::string object;
        std::vector<std::string> parts;
    };
    Unnamed complete(const std::string &account, const std::string &key, const std::string &upload,
                     const std::string &file, std::int64_t size, const std::string &listed,
                     std::int64_t now);

    // Removes the uploads inactive since before `cutoff`, except those in `spared`, and the
    // completions finished before it; the part files no row names any more.
    std::vector<std::string> expire(std::int64_t cutoff, const std::set<std::string> &spared);

    // For the check at start-up: every row, as stored, whatever its columns hold.
    struct ObjectRow {
        std::int64_t id;
        std::string account, key, file;
        std::int64_t size;
        bool well_typed;  // key and file are texts, size a number
    };
    struct PartRow {
        std::string upload;
        std::int64_t number;
        std::string file;
        std::int64_t size;
        std::string etag;
        bool well_typed;  // size is a number
    };
    std::vector<ObjectRow> objects();
    std::vector<std::pair<std::string, std::string>> uploads();  // id, key
    std::vector<PartRow> parts();

    // What the check at start-up decided, written in one transaction.
    struct SetAside {
        std::string file, folder, record, reason;
    };
    struct Verdict {
        std::vector<std::int64_t> objects;                        // rows to drop
        std::vector<std::string> uploads;                         // ids to drop
        std::vector<std::pair<std::string, std::int64_t>> parts;  // (upload, number) to drop
        std::vector<SetAside> set_aside;                          // moved to set_aside
    };
    void apply(const Verdict &verdict, std::int64_t now);

    // Files whose records are set aside, by folder.
    std::vector<std::pair<std::string, std::string>> set_aside_files();

  private:
    Database db_;
};

}  // namespace wendrake::service
