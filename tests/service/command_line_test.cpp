/*
 * Checks how a list of argument strings, without the program name, becomes a CommandLine, with no
 * service started. An empty list gives the defaults, options take their value as the next argument
 * or after an equals sign, and unusable input throws std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "service/command_line.h"

namespace {

using wendrake::service::CommandLine;
using wendrake::service::parse_command_line;

TEST(CommandLineTest, DefaultsServeTheClientsBuiltInAddresses) {
    const CommandLine line = parse_command_line({});
    EXPECT_EQ(line.config.account_port, 8443);
    EXPECT_EQ(line.config.node_port, 443);
    EXPECT_EQ(line.config.node_count, 2u);
    EXPECT_FALSE(line.config.discard_bodies);
    EXPECT_FALSE(line.config.certificate);
    EXPECT_FALSE(line.demo);
    EXPECT_FALSE(line.add_account);
    EXPECT_FALSE(line.version);
}

TEST(CommandLineTest, ReadsEveryOptionInBothForms) {
    const CommandLine line = parse_command_line(
        {"--data", "/tmp/d", "--account-port=9443", "--nodes", "5", "--node-port", "0", "--cert",
         "c.pem", "--key=k.pem", "--discard-bodies", "--demo", "--add-account", "eve@example.com",
         "--version", "--upload-expiry", "60", "--max-open-uploads=7", "--quota=3"});
    EXPECT_EQ(line.config.data_dir, "/tmp/d");
    EXPECT_EQ(line.config.account_port, 9443);
    EXPECT_EQ(line.config.node_count, 5u);
    // Port 0 is a valid choice, so it must arrive as 0 and not turn into the default 443.
    EXPECT_EQ(line.config.node_port, 0);
    EXPECT_EQ(line.config.certificate, "c.pem");
    EXPECT_EQ(line.config.private_key, "k.pem");
    EXPECT_TRUE(line.config.discard_bodies);
    EXPECT_TRUE(line.demo);
    EXPECT_EQ(line.add_account, "eve@example.com");
    EXPECT_TRUE(line.version);
    EXPECT_EQ(line.config.upload_expiry_seconds, 60);
    EXPECT_EQ(line.config.max_open_uploads, 7u);
    // The quota option counts in units of 2^20 bytes: 3 becomes 3,145,728.
    EXPECT_EQ(line.config.quota_bytes, 3u << 20);
}

// Covers unknown options, missing values, values given to plain switches, stray words and numbers
// out of range. For instance, 65536 is one more than a 16-bit port can hold.
TEST(CommandLineTest, RefusesWhatItCannotUse) {
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"},
        {"--data"},
        {"--nodes", "0"},
        {"--nodes", "254"},
        {"--nodes", "two"},
        {"--account-port", "65536"},
        {"--node-port", "-1"},
        {"--node-port", ""},
        {"--demo=yes"},
        {"serve"},
        {"--version=2"},
        {"--help=no"},
        {"--upload-expiry", "0"},
        {"--max-open-uploads", "0"},
        {"--quota", "0"},
        {"--quota", "1000000"},
    };
    for (const auto &row : rows) {
        // Shows the option only, so a failure among the --nodes rows does not tell which value it
        // was.
        SCOPED_TRACE(row.front());
        EXPECT_THROW(parse_command_line(row), std::invalid_argument);
    }
}

}  // namespace
