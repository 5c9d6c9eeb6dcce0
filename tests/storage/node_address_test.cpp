/*
 * Checks, without any network exchange, the functions that turn a storage node's name and an
 * upload's details into https addresses. Two tables feed url_host, which gives back a host ready
 * for an address or std::nullopt as a refusal. The remaining tests hand a prepared host, a port, a
 * file name and an upload id to the address builders and compare the complete text, so brackets
 * round an IPv6 host are expected from url_host and not from the builders.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/node_address.h"

namespace {

using node_address::url_host;

struct HostCase {
    std::string node;
    std::string host;  // as it stands in the address
};

class UrlHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(UrlHost, StandsInTheAddressUnchangedOrInBrackets) {
    // The result is an optional, and an empty optional equals no string, so a refused host fails
    // here even in the row that expects an empty text.
    EXPECT_EQ(url_host(GetParam().node), GetParam().host);
}

// Every host a URL's authority can hold goes on to libcurl as it came: libcurl converts an
// internationalised name, and the name server or libcurl decides on the rest.
INSTANTIATE_TEST_SUITE_P(
    Accepted, UrlHost,
    ::testing::Values(HostCase{"node-7.example.com", "node-7.example.com"},
                      HostCase{"localhost", "localhost"}, HostCase{"127.0.0.1", "127.0.0.1"},
                      HostCase{"node_1.example", "node_1.example"},
                      HostCase{"node-7.example.com.", "node-7.example.com."},
                      HostCase{"b\xC3\xBC"
                               "cher.example",
                               "b\xC3\xBC"
                               "cher.example"},
                      HostCase{"xn--bcher-kva.example", "xn--bcher-kva.example"},
                      HostCase{"NODE.Example", "NODE.Example"}, HostCase{"::1", "[::1]"},
                      HostCase{"2001:db8::8:1", "[2001:db8::8:1]"},
                      HostCase{"::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
                      HostCase{"[2001:db8::8:1]", "[2001:db8::8:1]"},
                      // No node selected: an address without a host, which is never sent.
                      HostCase{"", ""}));

// The parameter is a std::string so that the last row keeps all six bytes: "host", a NUL and "x".
class ChangesTheTarget : public ::testing::TestWithParam<std::string> {};

TEST_P(ChangesTheTarget, IsRefused) {
    // A refusal is std::nullopt, distinct from the empty host that an empty node name gives.
    EXPECT_EQ(url_host(GetParam()), std::nullopt);
}

// Each would add a port, a user, a path, a query or a fragment, or break the request line.
INSTANTIATE_TEST_SUITE_P(Refused, ChangesTheTarget,
                         ::testing::Values("host/path", "host:1", "user@host", "host#x", "host?x",
                                           "host\\x", "[127.0.0.1]", "[::1]:443", "[::1", "::1]",
                                           "[host]", "fe80::1%eth0", "a b", " host", "host ",
                                           "host\t", "host\x7f", "host\r\nX-Evil: 1",
                                           std::string("host\0x", 6)));

TEST(NodeAddress, ControlCharactersAreThoseBelowBlankAndDel) {
    // The two bytes of the umlaut are above 0x7f and negative where char is signed, so a signed
    // comparison with the blank would wrongly count them as control characters. Blank (0x20) and ~
    // (0x7e) are the outermost ASCII characters that pass.
    EXPECT_FALSE(node_address::has_control_character("h\xC3\xBC ~!"));
    for (const char *text : {"\x01", "a\nb", "\x1f", "\x7f"}) {
        EXPECT_TRUE(node_address::has_control_character(text)) << text;
    }
}

TEST(NodeAddress, ListingNamesThePortOnlyWhenItIsNotTheHttpsDefault) {
    // Port 443 is left out of the listing's address, but the upload addresses in the next test
    // keep it.
    EXPECT_EQ(node_address::listing_url("node.example", "443"), "https://node.example/nixls");
    EXPECT_EQ(node_address::listing_url("[::1]", "8443"), "https://[::1]:8443/nixls");
}

TEST(NodeAddress, UploadAddressesForReportPdfOnTheDefaultPort) {
    // A create request names upload_id without a value, because the node has yet to assign one.
    EXPECT_EQ(node_address::create_url("n.example", "443", "report.pdf", "NoneType"),
              "https://n.example:443/mp/report.pdf?file=report.pdf&content_type=NoneType"
              "&upload_id");
    EXPECT_EQ(node_address::part_url("n.example", "443", "report.pdf", "u-1", 3),
              "https://n.example:443/mp/report.pdf?upload_id=u-1&part_number=3");
    EXPECT_EQ(node_address::completion_url("n.example", "443", "report.pdf", "NoneType", "u-1"),
              "https://n.example:443/mp/report.pdf?file=report.pdf&content_type=NoneType"
              "&upload_id=u-1");
}

TEST(NodeAddress, QueryValuesArePercentEncoded) {
    // A blank becomes %20, not a plus sign, in the path as well as in the query.
    EXPECT_EQ(node_address::create_url("h", "1", "a b", "text/plain; x=1"),
              "https://h:1/mp/a%20b?file=a%20b&content_type=text%2Fplain%3B%20x%3D1&upload_id");
    // Unencoded, the & in the id would add a second part_number of 9 ahead of the real 10.
    EXPECT_EQ(node_address::part_url("h", "1", "f", "id&part_number=9", 10),
              "https://h:1/mp/f?upload_id=id%26part_number%3D9&part_number=10");
}

}  // namespace
