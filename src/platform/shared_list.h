// Shared-memory objects as a set: listing them by prefix and reading one
// without creating it, for finding objects whose stream file is gone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvane::platform {

// Names ("/name") of the shared-memory objects whose name starts with prefix.
std::vector<std::string> ListShared(const std::string& prefix);
// Copies the first n bytes of an existing object; false when it cannot
// be read or is shorter.
bool ReadShared(const std::string& name, void* buf, size_t n);
// The absolute form of path with symbolic links resolved; "" on failure.
std::string AbsolutePath(const std::string& path);

}  // namespace tolvane::platform
