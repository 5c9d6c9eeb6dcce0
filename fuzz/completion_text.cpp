// The completion text for any list of part records: pure ASCII on one line, and read back as
// JSON it is exactly the records, in their order, each etag of the same kind and value.
//
// The input is a JSON array with one element per part: [n, etag] when n is a whole number that a
// part number can hold, the etag of part i + 1 otherwise. Other inputs are not used.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "storage/node_replies.h"

namespace {

using fuzzing::require;

std::optional<long long> part_number_in(const Json &element) {
    if (!element.is_array() || element.size() != 2) {
        return std::nullopt;
    }
    const Json &number = element[0];
    if (number.is_number_integer() && !number.is_number_unsigned()) {
        return number.get<long long>();
    }
    if (number.is_number_unsigned() &&
        number.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        return static_cast<long long>(number.get<std::uint64_t>());
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<Json> input =
        parse_json(std::string(reinterpret_cast<const char *>(data), size));
    if (!input || !input->is_array()) {
        return 0;
    }
    std::vector<PartRecord> parts;
    Json records = Json::array();
    for (const Json &element : *input) {
        const std::optional<long long> number = part_number_in(element);
        PartRecord part{number ? *number : static_cast<long long>(parts.size() + 1),
                        number ? element[1] : element};
        Json record = Json::object();
        record["part_number"] = part.part_number;
        record["etag"] = part.etag;
        records.push_back(std::move(record));
        parts.push_back(std::move(part));
    }

    const std::string text = to_ascii_json(completion_document(parts));
    require(std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; }),
            "a byte outside printable ASCII in: " + text);
    const Json back = Json::parse(text, nullptr, false);
    require(!back.is_discarded(), "the completion text is not JSON: " + text);
    // nlohmann's own writer tells a kind or an order apart where == would not (5 and 5.0).
    Json expected = Json::object();
    expected["parts"] = std::move(records);
    require(back.dump() == expected.dump(), "read back, the text is not the records: " + text);
    return 0;
}
