// The login exchange against the bcrypt hash that it starts with. Usage:
//   wendrake_bench_login MAIL RUNS      the median times of both
//   wendrake_bench_login MAIL --token   one login; prints its token, for the curl baselines
// The password comes as one line on standard input.
#include <crypt.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "account/account_client.h"
#include "bench_support.h"

namespace {

// One bcrypt of the password as the login makes it: a fresh $2b$ salt of cost 10, then the hash.
bool bcrypt_once(const std::string &password) {
    auto data = std::make_unique<crypt_data>();
    if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, data->setting,
                         static_cast<int>(sizeof data->setting)) == nullptr) {
        return false;
    }
    return crypt_rn(password.c_str(), data->setting, data.get(), static_cast<int>(sizeof *data)) !=
           nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MAIL RUNS|--token < password\n", argv[0]);
        return 2;
    }
    const std::string mail = argv[1];
    std::string password;
    std::getline(std::cin, password);
    if (std::string(argv[2]) == "--token") {
        const LoginOutcome login = post_login(mail, password);
        if (login.kind != LoginOutcome::Kind::accepted) {
            std::fprintf(stderr, "the login was not accepted\n");
            return 1;
        }
        std::printf("%s\n", login.token.c_str());
        return 0;
    }
    const int runs = std::stoi(argv[2]);

    std::vector<double> logins;
    std::vector<double> hashes;
    // One round more than counted: the first warms up caches and the service's threads.
    for (int run = 0; run <= runs; ++run) {
        bench::Clock::time_point start = bench::Clock::now();
        if (post_login(mail, password).kind != LoginOutcome::Kind::accepted) {
            std::fprintf(stderr, "the login was not accepted\n");
            return 1;
        }
        const double login_ms = bench::milliseconds_since(start);
        start = bench::Clock::now();
        if (!bcrypt_once(password)) {
            std::fprintf(stderr, "bcrypt failed\n");
            return 1;
        }
        const double hash_ms = bench::milliseconds_since(start);
        if (run > 0) {
            logins.push_back(login_ms);
            hashes.push_back(hash_ms);
        }
    }
    bench::result("login_ms", bench::median(logins));
    bench::result("bcrypt_ms", bench::median(hashes));
    return 0;
}
