// NATS nkeys: an Ed25519 key pair written as base32 text with a prefix
// and a CRC-16. A user seed ("SU...") holds the private half; the public
// key ("U...") is what a server's configuration names. Operator and
// account keys (of credentials files' signers) differ only in the prefix.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::bridge {

using NkeyRaw = std::array<uint8_t, 32>;

// The prefix byte of a public key's text: its first letter.
enum class NkeyRole : uint8_t { Operator = 14 << 3, Account = 0, User = 20 << 3 };

// The raw seed of a user seed text; nothing when it is not one (or its check fails).
std::optional<NkeyRaw> nkey_decode_user_seed(const std::string& text);
std::string nkey_encode_seed(const NkeyRaw& raw, NkeyRole role);
inline std::string nkey_encode_user_seed(const NkeyRaw& raw) { return nkey_encode_seed(raw, NkeyRole::User); }
// The public key text of a raw seed; empty when the crypto library refuses.
std::string nkey_public_key(const NkeyRaw& seed, NkeyRole role = NkeyRole::User);
// Ed25519 signature of data; empty when the crypto library refuses.
std::vector<uint8_t> nkey_sign(const NkeyRaw& seed, const std::string& data);

}  // namespace tolvane::bridge
