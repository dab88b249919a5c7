// NATS nkeys of users: an Ed25519 key pair written as base32 text with a
// prefix and a CRC-16. A seed ("SU...") holds the private half; the public
// key ("U...") is what a server's configuration names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::bridge {

using NkeyRaw = std::array<uint8_t, 32>;

// The raw seed of a user seed text; nothing when it is not one (or its check fails).
std::optional<NkeyRaw> nkey_decode_user_seed(const std::string& text);
std::string nkey_encode_user_seed(const NkeyRaw& raw);
// The public key text of a raw seed; empty when the crypto library refuses.
std::string nkey_public_key(const NkeyRaw& seed);
// Ed25519 signature of data; empty when the crypto library refuses.
std::vector<uint8_t> nkey_sign(const NkeyRaw& seed, const std::string& data);

}  // namespace tolvane::bridge
