/*
 * Seeds an account with a fixed set of small text objects. It first asks the store whether the
 * account has a key, and only if none turns up does it take each object through create, write,
 * commit and complete.
 */
#include "service/demo_objects.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace wendrake::service {
namespace {

const std::pair<const char *, const char *> demo_objects[] = {
    {"docs/welcome.txt",
     "Welcome to the Wendrake demo. Keys with \"/\" show as folders in the tree.\n"},
    {"docs/img/wendrake.svg",
     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
     "<circle cx=\"8\" cy=\"8\" r=\"7\" fill=\"#3a7\"/></svg>\n"},
    {"photos/2026/summer/fjord.txt", "A placeholder for a photo.\n"},
};

}  // namespace

void add_demo_objects(NodeStore &store, const std::string &account) {
    // One key settles the question, so the callback notes it and returns false.
    bool has_keys = false;
    store.keys_after(account, std::numeric_limits<std::int64_t>::min(),
                     [&has_keys](const std::string &) {
                         has_keys = true;
                         return false;
                     });
    if (has_keys) {
        return;
    }
    // Through the same steps as a client's upload, so they are stored like any other object.
    for (const auto &[key, content] : demo_objects) {
        // The order matters: the id ties the part to its upload, and complete needs the etag that
        // commit_part returns for part 1.
        const std::string id = store.create_upload(account, key);
        const auto part = store.begin_part(account, key, id, 1);
        part->write(content, std::char_traits<char>::length(content));
        const std::string etag = store.commit_part(*part);
        store.complete(account, key, id, {{1, etag}});
    }
}

}  // namespace wendrake::service
