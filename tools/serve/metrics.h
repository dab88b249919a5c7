// /metrics in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scope.h"
#include "streams.h"

namespace tolvane::serve {

// Families are written whole, each under its HELP and TYPE lines, in the
// order first declared.
class MetricsText {
public:
    void declare(const std::string& name, const std::string& type, const std::string& help);
    void add(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels, double value);
    std::string text() const;

private:
    struct Family {
        std::string type, help;
        std::string lines;
    };
    std::vector<std::string> order_;
    std::map<std::string, Family> families_;
};

std::string render_metrics(const std::vector<StreamState>& streams, const std::map<std::string, ReaderFigures>& readers,
                           const std::vector<std::string>& relay_files);

// Adds the figures of each relay status file (JSON lines written by a
// relay; the last complete line counts) to m. Missing files add nothing.
void add_relay_metrics(MetricsText& m, const std::vector<std::string>& files);

}  // namespace tolvane::serve
