// Adds `record` and `replay` to the tool.
#pragma once

#include <CLI/CLI.hpp>

namespace tolvane::record {
void add_record_commands(CLI::App& app);
}
