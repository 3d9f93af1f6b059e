// What the simulator programs share on their command lines (CLI11): a help page that opens with
// the program's own usage synopsis, decimal numbers read as decimal, "--name=" as an empty value,
// and one way out for help and for a bad command line.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace z31sim::cli {

// The usage exit code of the simulator programs.
inline constexpr int kUsageError = 2;

// CLI11's help page with the program's synopsis ("usage: ...") in place of "Usage: prog
// [OPTIONS]": the synopsis says which options go together, which CLI11 cannot.
class SynopsisFormatter : public CLI::Formatter {
public:
    explicit SynopsisFormatter(std::string synopsis) : synopsis_(std::move(synopsis)) {
        column_width(32);
    }
    std::string make_usage(const CLI::App*, std::string) const override { return synopsis_; }

private:
    std::string synopsis_;
};

// The arguments after the program name, in the reverse order CLI::App::parse takes them.
// "--name=" is split into "--name" and an empty value: CLI11 2.1 takes an empty value after "=" as
// none given and would fill it with the next argument ("--serial= --mode download" would store
// the serial number "--mode").
inline std::vector<std::string> Arguments(const std::vector<std::string>& args) {
    std::vector<std::string> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        if (it->size() > 3 && it->starts_with("--") && it->back() == '=' &&
            it->find('=') == it->size() - 1) {
            reversed.emplace_back();
            reversed.push_back(it->substr(0, it->size() - 1));
        } else {
            reversed.push_back(*it);
        }
    }
    return reversed;
}

// A whole decimal number from `min` to `max`, handed on in its plain decimal form: CLI11's own
// conversion reads "010" as octal and "0x10" as hex, and takes "-1" for a huge unsigned number.
inline CLI::Validator Decimal(int min, int max = INT_MAX) {
    return CLI::Validator(
        [min, max](std::string& text) {
            int value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size() || value < min ||
                value > max) {
                return "needs a number " +
                       (max == INT_MAX
                            ? "of at least " + std::to_string(min)
                            : "from " + std::to_string(min) + " to " + std::to_string(max)) +
                       ", not '" + text + "'";
            }
            text = std::to_string(value);
            return std::string();
        },
        "");
}

// One of `names`, exactly.
inline CLI::Validator OneOf(std::vector<std::string> names) {
    return CLI::Validator(
        [names](std::string& text) {
            for (const auto& name : names) {
                if (name == text) return std::string();
            }
            return "is " + CLI::detail::join(names, "|") + ", not '" + text + "'";
        },
        "");
}

// A value that `valid` accepts; `needs` says what one looks like, for the error.
inline CLI::Validator Valid(std::string needs, std::function<bool(const std::string&)> valid) {
    return CLI::Validator(
        [needs = std::move(needs), valid = std::move(valid)](std::string& text) {
            return valid(text) ? std::string() : needs + ", not '" + text + "'";
        },
        "");
}

// Parses `args` (the arguments after the program name) with `app`. Nothing when the program is
// to run; otherwise its exit code, 0 once the help is on standard output, kUsageError once the
// error and the help are on standard error.
inline std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& args) {
    try {
        app.parse(Arguments(args));
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\n%s", app.get_name().c_str(), e.what(), app.help().c_str());
        return kUsageError;
    }
    return std::nullopt;
}

}  // namespace z31sim::cli
