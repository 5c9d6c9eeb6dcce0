/*
 * Sends files, or whole folders with the recursive option, to one node and turns each result into
 * output, a tally and the exit status. upload() first settles what all files share (login, journal
 * folder, node address, rate limit), then passes them one after another to its `send` lambda,
 * which runs transfer::upload_file and reports the outcome. The signal handler and the loops meet
 * in the atomic flag `interrupted`, which is looked at before each file and handed down into the
 * upload itself.
 */
#include "cli/commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/context.h"
#include "cli/progress.h"
#include "cli/tree_text.h"
#include "core/client_state.h"
#include "net/json.h"
#include "transfer/file_upload.h"
#include "transfer/folder_walk.h"
#include "transfer/journal.h"
#include "transfer/rate_limit.h"

namespace cli {
namespace {

using transfer::FileReport;
using transfer::FileUpload;
using transfer::FolderContent;
using transfer::FolderFile;
using transfer::NodeTarget;
using transfer::TokenBucket;

// Set by the signal handler and not cleared here, so once it is true no further file is begun.
std::atomic<bool> interrupted{false};

// The first Ctrl-C lets the parts in flight finish and be journaled; a second one ends at once,
// which loses nothing either, since every journal record is written before it counts.
void on_interrupt(int) {
    // exchange sets the flag and returns its old value in one step: false on the first signal,
    // true on the next, which ends the process without running destructors or flushing streams.
    if (interrupted.exchange(true)) {
        ::_exit(kInterrupted);
    }
    static const char text[] =
        "\nwendrake-cli: finishing the parts in flight; Ctrl-C again stops at once\n";
    // Only write() may be called here; a failed write changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
}

// There is no default case, so a compiler that checks switches over enums can point out an outcome
// added later; until it is named here it reads "failed".
const char *outcome_name(FileReport::Outcome outcome) {
    switch (outcome) {
        case FileReport::Outcome::done:
            return "uploaded";
        case FileReport::Outcome::already_uploaded:
            return "already uploaded";
        case FileReport::Outcome::interrupted:
            return "interrupted";
        case FileReport::Outcome::failed:
            break;
    }
    return "failed";
}

// One line of JSON for a file, for scripts to read.
std::string file_json(const std::string &path, const std::string &key, const FileReport &report) {
    Json object = Json::object();
    object["file"] = path;
    object["key"] = key;
    object["size"] = report.size;
    object["parts"] = report.parts;
    object["parts_resumed"] = report.parts_resumed;
    object["retries"] = report.retries;
    // Rounded to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
    object["seconds"] = std::round(report.seconds * 1000) / 1000;
    object["outcome"] = outcome_name(report.outcome);
    if (report.outcome == FileReport::Outcome::failed) {
        object["error"] = report.message;
    }
    return to_ascii_json(object);
}

// Journals of uploads a week old: the node has long dropped those uploads.
void prune_old_journals(const Context &context, const std::string &dir) {
    // A count of 0 stays silent; 1 gives "file" and 3 gives "files".
    const int removed = transfer::prune_journals(dir, std::chrono::hours(24 * 7));
    if (removed > 0 && !context.options.quiet) {
        tell("removed " + std::to_string(removed) + " upload journal file" +
             (removed == 1 ? "" : "s") + " older than a week from " + dir);
    }
}

}  // namespace

int upload(const Context &context) {
    const std::optional<Session> login = session(context);
    if (!login) {
        return kFailed;
    }
    std::string error;
    const std::optional<std::string> journals = transfer::state_dir(context.environment, error);
    if (!journals) {
        return failure(error);
    }
    prune_old_journals(context, *journals);
    // The first operand is the node, so at least one operand must be there by now; the paths
    // follow from index 1.
    const std::string &node = context.options.operands[0];
    const std::optional<std::string> host = account_node(context, node);
    if (!host) {
        return kFailed;
    }
    // Installed only after the checks above, so a Ctrl-C during them does not reach on_interrupt.
    // The flags stay zero, without SA_RESTART, so a blocking system call can return with EINTR
    // when the signal comes.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);

    const NodeTarget target{node,
                            *host,
                            context.settings.node_port,
                            bearer_header(),
                            context.settings.ca_bundle,
                            context.settings.account_url + " " + login->mail};
    // One bucket for the whole run: every file gets a pointer to it, so the limit holds across
    // files and does not start afresh with each. Without a limit the pointer is null.
    std::optional<TokenBucket> rate;
    if (context.options.limit_rate) {
        rate.emplace(*context.options.limit_rate);
    }
    // One file: its summary, or why it failed; false when it was interrupted.
    int status = kDone;
    // Reset for each folder and printed only in a folder's summary; files named singly are counted
    // too, but no summary shows them.
    FileTally tally;
    // The result says only whether to go on. A failed file sets `status` and returns true, and a
    // later success does not reset it: when the second of three files fails, the third is still
    // sent and the run ends with the failure's status.
    const auto send = [&](const std::string &path, const std::string &key, bool follow_link) {
        FileUpload file{path,
                        key,
                        context.options.jobs,
                        context.options.resume,
                        *journals,
                        context.policy,
                        rate ? &*rate : nullptr,
                        follow_link};
        // Progress goes to stderr, apart from the summaries and JSON lines on context.out.
        PrintedProgress progress(stderr, stderr_is_terminal(), context.options.quiet, path);
        const FileReport report = transfer::upload_file(target, file, interrupted, progress);
        if (context.options.json) {
            // Written for each outcome, failed and interrupted ones included, and also when quiet
            // is set. The flush lets a script on a pipe see each file as it ends.
            std::fprintf(context.out, "%s\n", file_json(path, file.key, report).c_str());
            std::fflush(context.out);
        }
        switch (report.outcome) {
            case FileReport::Outcome::done:
                if (!context.options.quiet && !context.options.json) {
                    const std::string summary = file_summary(path, node, file.key, report);
                    std::fprintf(context.out, "%s\n", shown_on(summary, context.terminal).c_str());
                    std::fflush(context.out);
                }
                ++tally.done;
                tally.bytes_sent += report.bytes_sent;
                return true;
            case FileReport::Outcome::already_uploaded:
                if (!context.options.quiet && !context.options.json) {
                    const std::string line = path + " -> " + node + " " + file.key;
                    std::fprintf(context.out, "%s: already uploaded\n",
                                 shown_on(line, context.terminal).c_str());
                    std::fflush(context.out);
                }
                // Counts as done but adds nothing to bytes_sent, unlike a failed file, whose sent
                // bytes are counted.
                ++tally.done;
                return true;
            case FileReport::Outcome::failed:
                status = failure(report.message);
                ++tally.failed;
                tally.bytes_sent += report.bytes_sent;
                return true;
            case FileReport::Outcome::interrupted:
                failure(path + ": interrupted; run the same command with --resume to go on");
                return false;
        }
        return true;
    };
    for (std::size_t i = 1; i < context.options.operands.size() && !interrupted; ++i) {
        const std::string &path = context.options.operands[i];
        if (!context.options.recursive) {
            // Without as_key the key is the part after the last slash: "logs/a.txt" gives "a.txt".
            // With no slash, rfind returns npos and npos + 1 wraps to 0, which keeps the whole
            // path. A path the user named may be a link, hence follow_link is true.
            if (!send(path, context.options.as_key.value_or(path.substr(path.rfind('/') + 1)),
                      true)) {
                return kInterrupted;
            }
            continue;
        }
        struct stat folder {};
        // stat follows links, so a link to a folder is accepted here. A path that is missing gets
        // the same message, and the next operand is still tried.
        if (::stat(path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            status = failure(path + ": not a folder");
            continue;
        }
        const std::optional<std::string> prefix =
            transfer::folder_key_prefix(path, context.options.as_key, error);
        if (!prefix) {
            status = failure(error);
            continue;
        }
        const FolderContent content = transfer::walk_folder(path, *prefix);
        // Starts afresh so that each folder's summary counts that folder alone.
        tally = {};
        tally.skipped = static_cast<long long>(content.skipped.size());
        if (!context.options.quiet) {
            for (const std::string &note : content.skipped) {
                tell(note);
            }
        }
        // Unlike skipped entries, these change the exit status and are reported even when quiet is
        // set.
        for (const std::string &note : content.failed) {
            status = failure(note);
            ++tally.failed;
        }
        for (const FolderFile &file : content.files) {
            // The flag is tested before each file, since Ctrl-C may come between two of them.
            // Files found by the walk are sent with follow_link false. Leaving here prints no
            // folder summary.
            if (interrupted || !send(file.path, file.key, false)) {
                return kInterrupted;
            }
        }
        if (!context.options.quiet && !context.options.json) {
            const std::string summary = folder_summary(path, node, *prefix, tally);
            std::fprintf(context.out, "%s\n", shown_on(summary, context.terminal).c_str());
            std::fflush(context.out);
        }
    }
    // An interrupt outranks a failed file: the caller gets kInterrupted whatever `status` holds.
    return interrupted ? kInterrupted : status;
}

}  // namespace cli
