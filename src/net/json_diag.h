#pragma once

#include <string>

#include "core/diag.h"
#include "net/json.h"

// A value from a reply: a JSON text as it is, every other kind (lists and records included) in
// its compact ASCII JSON text form. A list of texts appears in that form too.
template <>
struct diag::Text<Json> {
    static std::string of(const Json &value) {
        if (value.is_string()) {
            return value.get_ref<const std::string &>();
        }
        return to_ascii_json(value);
    }
};

template <>
struct diag::Text<TextList> {
    static std::string of(const TextList &texts) { return to_ascii_json(texts); }
};
