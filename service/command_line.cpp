/*
 * Turns the argument list into a CommandLine in a single pass. Each argument is split into an
 * option and an optional inline value, then matched by name; the lambdas flag and value enforce
 * whether that option may carry a value. Numbers go through parse_number, which checks their range
 * before they are narrowed. Requests such as help or add_account are only recorded for the caller.
 * The usage text repeats options, ranges and defaults by hand, so a change to the parser needs one
 * there too.
 */
#include "service/command_line.h"

#include <stdexcept>

#include "service/base/addresses.h"

namespace wendrake::service {
namespace {

unsigned long parse_number(const std::string &option, const std::string &text, unsigned long low,
                           unsigned long high) {
    // At most six digits keeps std::stoul far from overflow, and checking every character rules
    // out signs, blanks and trailing text that it would accept.
    const bool decimal = !text.empty() && text.size() <= 6 &&
                         text.find_first_not_of("0123456789") == std::string::npos;
    // Text that is no number becomes high + 1 and so fails the range check with the same message.
    // For a port, "abc" becomes 65536, just past 65535. This needs `high` to be below the type's
    // maximum.
    const unsigned long value = decimal ? std::stoul(text) : high + 1;
    if (value < low || value > high) {
        throw std::invalid_argument(option + " takes a number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", not \"" + text + "\"");
    }
    return value;
}

std::uint16_t parse_port(const std::string &option, const std::string &text) {
    return static_cast<std::uint16_t>(parse_number(option, text, 0, 65535));
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string> &arguments) {
    CommandLine line;
    // Set before the loop so that --data can replace it. A repeated option overwrites its earlier
    // value in the same way.
    line.config.data_dir = "wendrake-service-data";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        std::optional<std::string> inline_value;
        // Only long options are split, and at the first "=": "--data=a=b" gives the value "a=b".
        // "-h=x" stays whole and ends as an unknown option.
        if (const auto equals = option.find('=');
            option.rfind("--", 0) == 0 && equals != std::string::npos) {
            inline_value = option.substr(equals + 1);
            option.resize(equals);
        }
        const auto flag = [&] {
            if (inline_value) {
                throw std::invalid_argument(option + " takes no value");
            }
            return true;
        };
        // An inline value comes first, even an empty one as in "--data=". Otherwise the next
        // argument is taken as it stands, even if it starts with "--", and advancing `i` keeps the
        // loop from reading it again as an option.
        const auto value = [&]() -> std::string {
            if (inline_value) {
                return *inline_value;
            }
            if (i + 1 == arguments.size()) {
                throw std::invalid_argument(option + " needs a value");
            }
            return arguments[++i];
        };
        if (option == "--help" || option == "-h") {
            // Parsing goes on after --help or --version, so a faulty argument later in the list
            // still throws.
            line.help = flag();
        } else if (option == "--version") {
            line.version = flag();
        } else if (option == "--data") {
            line.config.data_dir = value();
        } else if (option == "--account-port") {
            line.config.account_port = parse_port(option, value());
        } else if (option == "--nodes") {
            line.config.node_count =
                static_cast<unsigned>(parse_number(option, value(), 1, max_node_count));
        } else if (option == "--node-port") {
            line.config.node_port = parse_port(option, value());
        } else if (option == "--cert") {
            line.config.certificate = value();
        } else if (option == "--key") {
            line.config.private_key = value();
        } else if (option == "--upload-expiry") {
            line.config.upload_expiry_seconds =
                static_cast<std::int64_t>(parse_number(option, value(), 1, 999999));
        } else if (option == "--max-open-uploads") {
            line.config.max_open_uploads =
                static_cast<unsigned>(parse_number(option, value(), 1, 100000));
        } else if (option == "--discard-bodies") {
            line.config.discard_bodies = flag();
        } else if (option == "--demo") {
            line.demo = flag();
        } else if (option == "--add-account") {
            line.add_account = value();
        } else {
            // Arguments that are not options also end here. An inline value has been cut off by
            // now, so "--foo=1" is reported as "--foo".
            throw std::invalid_argument("unknown option " + option);
        }
    }
    return line;
}

std::string usage_text() {
    return R"(Usage: wendrake-storage-service [options]
  or:  wendrake-storage-service [--data DIR] --add-account MAIL < password

Runs the account service on https://127.0.0.1 and storage node i on 127.0.0.(i+1), all on
loopback, and prints a line starting with "ready:" once every listener is up.

  --data DIR           data folder (accounts, certificates, stored objects);
                       default ./wendrake-service-data, created with mode 0700
  --account-port PORT  account service port (default 8443)
  --nodes N            number of storage nodes, 1 to 253 (default 2)
  --node-port PORT     port of the nodes' listing and upload requests (default 443)
  --cert FILE          server certificate (PEM) instead of the generated one; needs --key
  --key FILE           its private key (PEM)
  --upload-expiry SECONDS
                       drop an open upload that took no part for this long, with its
                       parts (default 86400, one day)
  --max-open-uploads N open uploads each account may have on a node (default 100)
  --discard-bodies     hash and drop part bodies instead of storing them (benchmarks)
  --demo               make sure demo@wendrake.local exists and print its password
  --add-account MAIL   read MAIL's password from standard input (one line), save, exit
  -h, --help           this text
  --version            print the name and release and exit

A port of 0 picks a free port (for each node separately); the ready line tells which.

)" + version_text();
}

// The literals are joined at compile time, so WENDRAKE_VERSION must expand to a string literal.
std::string version_text() {
    return "wendrake-storage-service " WENDRAKE_VERSION "\n";
}

}  // namespace wendrake::service
