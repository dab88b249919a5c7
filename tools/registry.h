// The tool's commands, gathered from every command library that was built.
#pragma once

namespace CLI {
class App;
}

namespace tolvane {
void register_commands(CLI::App& app);
}
