#pragma once

#include <string>

#include "service/nodes/node_store.h"

namespace wendrake::service {

// Gives `account` a few objects under nested keys on `store`, so that the window shows a tree
// from the first listing. Only an account that has no keys there gets them: what it stored,
// replaced or let go of since is left as it is.
void add_demo_objects(NodeStore &store, const std::string &account);

}  // namespace wendrake::service
