/*
 * Parses the daemon's command line with CLI11, checking the idle timeout as a strict unsigned
 * decimal both inside the parser and again after it, and maps help to exit 0 and usage errors to
 * exit 2.
 */
#include "daemon/cli.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

namespace tarvek {

bool parse_decimal_u64(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Overflow test before multiplying: with v = 1844674407370955161, digit 5 passes because
        // (UINT64_MAX - 5) / 10 equals v, while digit 6 fails because (UINT64_MAX - 6) / 10 is one
        // less; `value` is written only on success.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CLI::App app{"Long-lived companion to tarvek.", "tarvek-daemon"};
    Cli cli;
    // The option keeps this text when absent, so a run without it parses to the default of 1800.
    std::string timeout_text = std::to_string(DEFAULT_IDLE_TIMEOUT_SECS);
    app.add_flag("--foreground", cli.foreground,
                 "Run in the foreground (default). Reserved for forward compatibility \xe2\x80\x94 today the "
                 "daemon always runs in foreground; the wrapper relies on OS-level detachment to background it");
    app.add_option("--idle-timeout-secs", timeout_text, "Seconds of inactivity before the daemon exits. 0 disables")
        ->type_name("SECS")
        ->default_str("1800")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                std::uint64_t parsed;
                // An empty message tells CLI11 the value is accepted.
                if (parse_decimal_u64(value, parsed)) return {};
                return "invalid digit found in string: " + value;
            },
            "", "unsigned 64-bit decimal"));
    // CLI11 takes the arguments last-first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return CliExit{0};
    } catch (const CLI::ParseError& e) {
        err << "error: " << e.what() << "\n\n" << app.help();
        return CliExit{2};
    }
    // The validator only checks; this second parse is what stores the number in cli.
    if (!parse_decimal_u64(timeout_text, cli.idle_timeout_secs)) {
        err << "error: invalid value for --idle-timeout-secs: " << timeout_text << "\n\n" << app.help();
        return CliExit{2};
    }
    return cli;
}

}  // namespace tarvek
