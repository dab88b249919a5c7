#include <fmt/format.h>

#include <cstdio>
#include <exception>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "commands.h"
#include "lib/cli.h"
#ifdef TOLVANE_HAVE_SERVE
#include "serve/serve.h"
#endif
#ifdef TOLVANE_HAVE_BRIDGE
#include "bridge/bridge.h"
#endif
#ifdef TOLVANE_HAVE_RECORD
#include "record/cli.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Records go through standard input and output as bytes, never as text.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    CLI::App app{"tolvane: look at, feed and drain shared-memory streams.\n"
                 "A stream STREAM lives in the file STREAM.# (either name is accepted).\n"
                 "Exit status: 0 done, 1 failure, 2 usage error, 3 (cat) records were lost."};
    app.name("tolvane");
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every command");
    app.set_version_flag("--version", std::string("tolvane ") + tolvane::tool_version());

    tolvane::add_info_command(app);
    tolvane::add_watch_command(app);
    tolvane::add_cat_command(app);
    tolvane::add_write_command(app);
    tolvane::add_generate_command(app);
    tolvane::add_release_slot_command(app);
    tolvane::add_ls_command(app);
    tolvane::add_rm_command(app);
#ifndef _WIN32
    tolvane::add_demo_commands(app);
#endif
#ifdef TOLVANE_HAVE_SERVE
    tolvane::add_serve_command(app);
#endif
#ifdef TOLVANE_HAVE_BRIDGE
    tolvane_add_bridge_commands(app);
#endif
#ifdef TOLVANE_HAVE_RECORD
    tolvane::record::add_record_commands(app);
#endif

    try {
        app.parse(argc, argv);
        const auto& run = tolvane::chosen_command();
        if (!run) return tolvane::kExitUsage;
        return run();
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? tolvane::kExitOk : tolvane::kExitUsage;
    } catch (const tolvane::UsageError& e) {
        std::fflush(stdout);
        fmt::print(stderr, "tolvane: {}\n", e.what());
        return tolvane::kExitUsage;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        fmt::print(stderr, "tolvane: {}\n", e.what());
        return tolvane::kExitFailure;
    }
}
