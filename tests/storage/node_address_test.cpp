#include <gtest/gtest.h>

#include <string>

#include "storage/node_address.h"

namespace {

using node_address::url_host;

struct HostCase {
    std::string node;
    std::string host;  // as it stands in the address
};

class PlainHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(PlainHost, StandsInTheAddressAsItShould) {
    EXPECT_EQ(url_host(GetParam().node), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, PlainHost,
    ::testing::Values(HostCase{"node-7.example.com", "node-7.example.com"},
                      HostCase{"localhost", "localhost"}, HostCase{"127.0.0.1", "127.0.0.1"},
                      HostCase{"::1", "[::1]"}, HostCase{"2001:db8::8:1", "[2001:db8::8:1]"},
                      HostCase{"::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
                      // No node selected: an address without a host, which is never sent.
                      HostCase{"", ""}));

class NotAPlainHost : public ::testing::TestWithParam<std::string> {};

TEST_P(NotAPlainHost, CannotBeFormedIntoAnAddress) {
    EXPECT_EQ(url_host(GetParam()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Refused, NotAPlainHost,
                         ::testing::Values("host/path", "host:1", "user@host", "[::1]", "a b",
                                           " host", "host ", "ho%73t", "host#x", "host?x",
                                           "host\\x", "host\r\nX-Evil: 1",
                                           std::string("host\0x", 6), "host.", ".host", "a..b",
                                           "fe80::1%eth0", "\xC3\xBC.example", "*.example",
                                           "host_name"));

TEST(NodeAddress, ListingNamesThePortOnlyWhenItIsNotTheHttpsDefault) {
    EXPECT_EQ(node_address::listing_url("node.example", "443"), "https://node.example/nixls");
    EXPECT_EQ(node_address::listing_url("[::1]", "8443"), "https://[::1]:8443/nixls");
}

TEST(NodeAddress, UploadAddressesForReportPdfOnTheDefaultPort) {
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
    EXPECT_EQ(node_address::create_url("h", "1", "a b", "text/plain; x=1"),
              "https://h:1/mp/a%20b?file=a%20b&content_type=text%2Fplain%3B%20x%3D1&upload_id");
    EXPECT_EQ(node_address::part_url("h", "1", "f", "id&part_number=9", 10),
              "https://h:1/mp/f?upload_id=id%26part_number%3D9&part_number=10");
}

}  // namespace
