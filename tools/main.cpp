/*
 * Entry point: builds the command-line app, lets the registry add every subcommand, parses the
 * arguments, and runs the one command chosen. Its result becomes the exit status. Parse, usage and
 * other errors are caught here and mapped to exit statuses, with the message on stderr.
 */
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "lib/cli.h"
#include "registry.h"

int main(int argc, char** argv) {
    CLI::App app{"tolvane: look at, feed and drain shared-memory streams.\n"
                 "A stream STREAM lives in the file STREAM.# (either name is accepted).\n"
                 "Exit status: 0 done, 1 failure, 2 usage error, 3 (cat) records were lost."};
    app.name("tolvane");
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every command");
    app.set_version_flag("--version", std::string("tolvane ") + tolvane::tool_version());

    tolvane::register_commands(app);

    try {
        app.parse(argc, argv);
        const auto& run = tolvane::chosen_command();
        // A parse that succeeds but leaves no command to run ends as a usage error.
        if (!run) return tolvane::kExitUsage;
        return run();
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error. It returns 0 only for help and
        // version, which count as success.
        return app.exit(e) == 0 ? tolvane::kExitOk : tolvane::kExitUsage;
    } catch (const tolvane::UsageError& e) {
        // Flushes buffered standard output first, so that the error line comes after whatever the
        // command already printed.
        std::fflush(stdout);
        fmt::print(stderr, "tolvane: {}\n", e.what());
        return tolvane::kExitUsage;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        fmt::print(stderr, "tolvane: {}\n", e.what());
        return tolvane::kExitFailure;
    }
}
