/*
 * Checks that a key listing produced piece by piece joins up to the same bytes as dumping the
 * whole JSON reply at once, with a bound on the size of each piece. keys_of plays the part of the
 * stored records, ListingPieces draws keys from it on each next(), and an empty piece marks the
 * end.
 */
#include "service/nodes/listing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using wendrake::service::ListingPieces;

struct ListingCase {
    const char *name;
    std::vector<std::string> keys;
};

// Keys numbered from 1 by their place, handed over as the records would.
ListingPieces::Keys keys_of(const std::vector<std::string> &keys) {
    // Holds the vector by reference, so the vector must outlive the ListingPieces. The key at
    // index i has number i + 1, so `after` is also the index to go on from. A key whose take()
    // returns false still counts as handed over: with after = 2, stopping at keys[2] returns 3,
    // and the next call starts at keys[3].
    return [&keys](std::int64_t after, const ListingPieces::Take &take) {
        std::int64_t last = after;
        for (auto at = static_cast<std::size_t>(std::max<std::int64_t>(after, 0)); at < keys.size();
             ++at) {
            last = static_cast<std::int64_t>(at) + 1;
            if (!take(keys[at])) {
                break;
            }
        }
        return last;
    };
}

class ListingPiecesTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingPiecesTest, PiecesMakeTheDumpOfTheWholeReplyEachOfBoundedSize) {
    const auto &keys = GetParam().keys;
    ListingPieces pieces(keys_of(keys));
    std::string body;
    std::size_t count = 0;
    // A piece stops after the key that fills it; the largest key's JSON is 6 × 1024 bytes.
    const std::size_t bound = ListingPieces::piece_bytes + 6 * 1024 + 16;
    for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
        EXPECT_LE(piece.size(), bound);
        body += piece;
        // Stops a listing that never ends from looping forever.
        ASSERT_LT(++count, 1000u);
    }
    EXPECT_TRUE(pieces.next().empty()) << "the end stays the end";

    nlohmann::json links = nlohmann::json::array();
    for (const auto &key : keys) {
        links.push_back({{"key", key}});
    }
    EXPECT_EQ(body, nlohmann::json({{"links", links}}).dump());
    if (body.size() > 2 * bound) {
        EXPECT_GT(count, body.size() / bound) << "a long listing comes in many pieces";
    }
}

std::vector<std::string> many(std::size_t count, const std::string &stem) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) {
        keys.push_back(stem + std::to_string(i));
    }
    return keys;
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ListingPiecesTest,
    ::testing::Values(ListingCase{"none", {}}, ListingCase{"one", {"report.pdf"}},
                      ListingCase{"quotes_backslashes_and_utf8",
                                  {"a \"b\"", "c\\d", "dir/\xc3\xa9t\xc3\xa9", "\x7f"}},
                      ListingCase{"many_short", many(20000, "k/")},
                      ListingCase{"control_bytes_written_six_times_larger",
                                  many(200, std::string(1000, '\x01'))}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
