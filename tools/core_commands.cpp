/*
 * Registers each core subcommand on the application by calling its add function in turn, so CLI11
 * lists them in this order.
 */
#include "commands.h"

namespace tolvane {

void add_core_commands(CLI::App& app) {
    add_info_command(app);
    add_watch_command(app);
    add_cat_command(app);
    add_write_command(app);
    add_generate_command(app);
    add_release_slot_command(app);
    add_ls_command(app);
    add_rm_command(app);
    add_demo_commands(app);
}

}  // namespace tolvane
