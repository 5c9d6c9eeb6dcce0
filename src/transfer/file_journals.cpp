/*
 * Binds one journal path to the operations on it, so that callers never handle the path. An object
 * comes from in(), which makes the folder first; lock() then has to succeed before a journal is
 * read or written, and the lock stays in lock_. Results and reasons come from the journal
 * functions, passed on mostly as they are.
 */
#include "transfer/file_journals.h"

#include <filesystem>
#include <system_error>

#include "transfer/private_dirs.h"

namespace transfer {
namespace {

// A record exists as soon as its text was read, whatever parse_journal makes of it.
FoundRecord found(const std::optional<std::string> &text) {
    if (!text) {
        return {};
    }
    return {true, parse_journal(*text)};
}

}  // namespace

std::optional<FileJournals> FileJournals::in(const std::string &dir, const JournalHeader &file,
                                             std::string &error) {
    if (!make_private_dir(dir, error)) {
        return std::nullopt;
    }
    return FileJournals(journal_path(dir, file));
}

std::optional<std::string> FileJournals::lock() {
    bool busy = false;
    std::string error;
    // `busy` is looked at before the empty result, so that a lock held elsewhere gets its own
    // message instead of `error`.
    lock_ = UploadLock::take(journal_, busy, error);
    if (busy) {
        return std::string("another run is uploading this file: not sent again");
    }
    if (!lock_) {
        return error;
    }
    return std::nullopt;
}

bool FileJournals::interrupted_exists() const {
    std::error_code code;
    // With an error code the check does not throw; a path that cannot be examined counts as
    // absent.
    return std::filesystem::exists(journal_, code);
}

FoundRecord FileJournals::read_interrupted(std::string &error) const {
    return found(read_journal(journal_, error));
}

FoundRecord FileJournals::read_completed() const {
    // Dropped on purpose: without a readable completed journal the caller just has no record.
    std::string error;
    return found(read_journal(completed_path(journal_), error));
}

std::optional<Journal> FileJournals::begin(const JournalHeader &header, std::string &error) const {
    return Journal::create(journal_, header, error);
}

std::optional<Journal> FileJournals::go_on(const JournalContent &content,
                                           std::string &error) const {
    return Journal::reopen(journal_, content.whole_bytes, error);
}

std::optional<std::string> FileJournals::set_aside(std::string &error) const {
    // The qualifier is needed: inside the class the plain name finds this member, not the free
    // function.
    return transfer::set_aside(journal_, error);
}

bool FileJournals::mark_completed(std::string &error) const {
    return transfer::mark_completed(journal_, error);
}

}  // namespace transfer
