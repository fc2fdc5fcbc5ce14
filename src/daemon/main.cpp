// tarvek-daemon: the long-lived companion of the tarvek build tool.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "daemon/cli.hpp"
#include "daemon/serve.hpp"
#include "wire/protobuf_logging.hpp"
#include "platform/console.hpp"

// Parses the arguments and returns the parser's exit code when it asks to stop; otherwise it runs
// the daemon with the effective idle timeout. Success and an already-running daemon both exit 0,
// the latter printing the other daemon's pid to stderr, while any other error prints its debug
// text and exits 1. A fatal assertion that escapes prints its text, flushes stderr and ends the
// process at once through _Exit with code 101, skipping destructors and atexit handlers.
int main(int argc, char** argv) {
    using namespace tarvek;
    try {
        // A peer that goes away mid-write must not kill the process.
        platform::ignore_broken_pipe_signal();
        install_protobuf_quiet_logging();

        std::vector<std::string> args(argv + 1, argv + argc);
        const auto parsed = parse_cli(args, std::cout, std::cerr);
        if (const auto* exit = std::get_if<CliExit>(&parsed)) {
            std::cout.flush();
            return exit->code;
        }
        const Cli& cli = std::get<Cli>(parsed);
        (void)cli.foreground;  // the daemon always runs in the foreground

        auto result = run(effective_idle_timeout_secs(cli.idle_timeout_secs));
        if (result) return 0;
        if (const auto* running = std::get_if<DaemonError::AlreadyRunning>(&result.error().value())) {
            std::fprintf(stderr, "tarvek-daemon already running (pid=%u)\n", running->pid);
            return 0;
        }
        const std::string line = "tarvek-daemon failed: " + result.error().debug() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    } catch (const FatalAssertion& f) {
        const std::string line = f.text() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
}
