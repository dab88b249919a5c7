// How any byte string becomes the name of a shared object, the same on
// every system but for the namespace the name starts with. Pure string
// work (no system call): both platform layers and the stale-object listing
// share it, so a name escaped by one is read back the same by the other.
#pragma once

#include <string>

namespace tolvane::platform {

// root + prefix + "." + the name with every byte but [A-Za-z0-9_-] as %XX;
// a result longer than 200 characters becomes root + prefix + "~" + the
// name's SHA-256 in hex (a form the escaped one never takes).
std::string EscapedObjectName(const std::string& root, const std::string& prefix, const std::string& name);

// The name an escaped form (what follows "prefix.") stands for; "" when it
// is not a whole escaped form.
std::string UnescapeObjectName(const std::string& escaped);

}  // namespace tolvane::platform
