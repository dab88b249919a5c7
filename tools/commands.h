// The tool's own commands, one file each.
#pragma once

namespace CLI {
class App;
}

namespace tolvane {

// All of the below, in the order --help lists them.
void add_core_commands(CLI::App& app);

void add_info_command(CLI::App& app);
void add_watch_command(CLI::App& app);
void add_cat_command(CLI::App& app);
void add_write_command(CLI::App& app);
void add_generate_command(CLI::App& app);
void add_release_slot_command(CLI::App& app);
void add_ls_command(CLI::App& app);
void add_rm_command(CLI::App& app);
// "demo" and its hidden helper "demo-consumer".
void add_demo_commands(CLI::App& app);

}  // namespace tolvane
