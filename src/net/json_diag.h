#pragma once

#include <string>
#include <vector>

#include "core/diag.h"
#include "net/json.h"

// JSON values, and lists of texts, appear in diagnostic lines as their compact ASCII JSON text.
template <>
struct diag::Text<Json> {
    static std::string of(const Json &value) { return to_ascii_json(value); }
};

template <>
struct diag::Text<std::vector<std::string>> {
    static std::string of(const std::vector<std::string> &texts) {
        return to_ascii_json(Json(texts));
    }
};
