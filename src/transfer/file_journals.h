#pragma once

#include <optional>
#include <string>
#include <utility>

#include "transfer/journal.h"
#include "transfer/upload_decisions.h"

// The journals of one file's uploads in the state folder: the lock that keeps a second run off
// the file, the journal of its interrupted upload, and that of its last completed one.
namespace transfer {

class FileJournals {
  public:
    // The journals of the upload `file` describes, in `dir`, which is made (private to the user)
    // when it is missing; nothing, with the reason in `error`, when it cannot be.
    static std::optional<FileJournals> in(const std::string &dir, const JournalHeader &file,
                                          std::string &error);

    // Takes the file's lock for as long as this object lives, from before its journals are read
    // until after the completed one is kept; why not, when another run holds it or it fails.
    std::optional<std::string> lock();

    bool interrupted_exists() const;
    // The interrupted upload's journal; `error` when there is one that cannot be read.
    FoundRecord read_interrupted(std::string &error) const;
    // The last completed upload's journal; one that cannot be read counts as none.
    FoundRecord read_completed() const;

    // A new journal for the upload `header` names, in place of the interrupted one.
    std::optional<Journal> begin(const JournalHeader &header, std::string &error) const;
    // The interrupted journal again, its records going on after its last whole one.
    std::optional<Journal> go_on(const JournalContent &content, std::string &error) const;
    // Moves the interrupted journal aside; the name it now has.
    std::optional<std::string> set_aside(std::string &error) const;
    // Keeps the journal as the completed one, once the node has completed the upload.
    bool mark_completed(std::string &error) const;

  private:
    explicit FileJournals(std::string journal) : journal_(std::move(journal)) {}
    std::string journal_;
    std::optional<UploadLock> lock_;
};

}  // namespace transfer
