// z31shop: the web shop stand-in as a program, serving until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/cli_support.h"
#include "sim/shop/z31shop.h"
#include "sim/stop_signals.h"

namespace {

// "EMAIL:PASSWORD" with an email before the first colon; the password may hold colons.
bool ParseAccount(const std::string& text, z31sim::ShopAccount* account) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    *account = {text.substr(0, colon), text.substr(colon + 1)};
    return true;
}

// Options write straight into `cfg` and `accounts`. The --account check runs ParseAccount on a
// throwaway account, so a malformed value is refused while the command line is parsed, before main
// uses it.
void Declare(CLI::App& app, z31sim::ShopConfig& cfg, std::vector<std::string>& accounts) {
    app.formatter(std::make_shared<z31sim::cli::SynopsisFormatter>(
        "usage: z31shop [--port N] [--host NAME] [--account EMAIL:PASSWORD]... [--log FILE]\n"));
    // An option given twice counts as given last; --account is taken each time.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--port", cfg.port, "port on 127.0.0.1 (default 0: pick a free one)")
        ->type_name("N")
        ->transform(z31sim::cli::Decimal(0, 65535));
    app.add_option("--host", cfg.public_host,
                   "host name used in database links (default " + cfg.public_host + ")")
        ->type_name("NAME");
    // TakeAll here overrides the TakeLast default, so every --account is kept in order.
    // allow_extra_args(false) with expected(1) makes a second word after one value a stray
    // argument rather than more accounts.
    app.add_option("--account", accounts,
                   "a customer account; may be repeated\n(default owner@example.com:secret)")
        ->type_name("E:P")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(z31sim::cli::Valid("needs EMAIL:PASSWORD", [](const std::string& v) {
            z31sim::ShopAccount account;
            return ParseAccount(v, &account);
        }));
    app.add_option("--log", cfg.log_file, "append each update log record to FILE")
        ->type_name("FILE");
}

}  // namespace

int main(int argc, char** argv) {
    z31sim::ShopConfig cfg;
    std::vector<std::string> accounts;
    CLI::App app{"", "z31shop"};
    Declare(app, cfg, accounts);
    // A value here means parsing has already decided how the program ends, for example with a
    // usage error; only an empty result goes on to serve.
    if (const auto exit_code = z31sim::cli::Parse(app, {argv + 1, argv + argc})) return *exit_code;
    // Accounts given replace the default one.
    if (!accounts.empty()) cfg.accounts.clear();
    // emplace_back adds an empty account that ParseAccount then fills; its result can be ignored
    // because the --account check has already accepted each text.
    for (const std::string& text : accounts) ParseAccount(text, &cfg.accounts.emplace_back());

    z31sim::StopSignals stop_signals;

    try {
        z31sim::Shop shop(cfg);
        // Flushed at once because stdout may be a pipe; a parent reading this line learns the port
        // chosen when --port is 0.
        std::printf("z31shop: listening on 127.0.0.1:%d\n", shop.Port());
        std::fflush(stdout);
        stop_signals.Wait();
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "z31shop: %s\n%s", e.what(), app.help().c_str());
        return z31sim::cli::kUsageError;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "z31shop: %s\n", e.what());
        return 1;
    }
    return 0;
}
