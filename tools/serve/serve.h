// `tolvane serve`: live view, metrics and recording control over HTTP.
#pragma once

#include <CLI/CLI.hpp>

namespace tolvane {

void add_serve_command(CLI::App& app);

}  // namespace tolvane
