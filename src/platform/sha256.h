// SHA-256, for turning names too long for a shared-memory object into a
// fixed-length name that still cannot collide in practice.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvane::platform {
std::array<uint8_t, 32> Sha256(const std::string& data);
}
