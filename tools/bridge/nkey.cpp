/*
 * Encodes and decodes nkey texts and derives public keys and signatures from a raw 32-byte Ed25519
 * seed through OpenSSL's EVP interface. Every text is prefix bytes, payload and a CRC-16 of both
 * (low byte first) in unpadded base32; a seed has two prefix bytes, a public key one.
 */
#include "nkey.h"

#include <openssl/evp.h>

#include <memory>

namespace tolvane::bridge {

namespace {

constexpr uint8_t kSeedPrefix = 18 << 3;  // 'S'
constexpr uint8_t kUserPrefix = 20 << 3;  // 'U'
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

uint16_t crc16(const std::vector<uint8_t>& d) {
    uint16_t crc = 0;
    for (uint8_t b : d) {
        crc ^= static_cast<uint16_t>(b) << 8;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Emits five bits per letter; a final partial group is padded with zero bits, with no '=' after
// it. Example: 35 bytes (280 bits) make 56 letters, 36 bytes make 58.
std::string base32(const std::vector<uint8_t>& d) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : d) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) out += kAlphabet[(acc >> (bits -= 5)) & 31];
    }
    if (bits) out += kAlphabet[(acc << (5 - bits)) & 31];
    return out;
}

// Any character outside the alphabet, lowercase and '=' included, gives nothing; bits left over
// that do not fill a byte are dropped, so 58 letters yield 36 bytes.
std::optional<std::vector<uint8_t>> unbase32(const std::string& s) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const char* p = c ? std::char_traits<char>::find(kAlphabet, 32, c) : nullptr;
        if (!p) return std::nullopt;
        acc = (acc << 5) | static_cast<uint32_t>(p - kAlphabet);
        bits += 5;
        if (bits >= 8) out.push_back(static_cast<uint8_t>(acc >> (bits -= 8)));
    }
    return out;
}

std::string with_check(std::vector<uint8_t> d) {
    uint16_t c = crc16(d);
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
    return base32(d);
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> key_of(const NkeyRaw& seed) {
    return std::unique_ptr<EVP_PKEY, PkeyFree>(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

std::optional<NkeyRaw> nkey_decode_user_seed(const std::string& text) {
    auto d = unbase32(text);
    // Two prefix bytes, the seed and two checksum bytes. The checksum covers only the first 34
    // bytes, hence the resize before recomputing it.
    if (!d || d->size() != 2 + 32 + 2) return std::nullopt;
    uint16_t c = static_cast<uint16_t>((*d)[34] | ((*d)[35] << 8));
    d->resize(34);
    if (crc16(*d) != c) return std::nullopt;
    // The top five bits must be the seed prefix and the next eight, straddling both bytes, the
    // user role, just as nkey_encode_seed places them.
    if (((*d)[0] & 0xF8) != kSeedPrefix || ((((*d)[0] & 7) << 5) | ((*d)[1] >> 3)) != kUserPrefix) return std::nullopt;
    NkeyRaw raw;
    std::copy(d->begin() + 2, d->end(), raw.begin());
    return raw;
}

std::string nkey_encode_seed(const NkeyRaw& raw, NkeyRole role) {
    const auto r = static_cast<uint8_t>(role);
    // The role byte is split: its top three bits go in the first byte's low bits, its low five in
    // the second byte's top bits, so the text's second letter is the role's letter.
    std::vector<uint8_t> d{static_cast<uint8_t>(kSeedPrefix | (r >> 5)), static_cast<uint8_t>((r & 31) << 3)};
    d.insert(d.end(), raw.begin(), raw.end());
    return with_check(d);
}

std::string nkey_public_key(const NkeyRaw& seed, NkeyRole role) {
    auto k = key_of(seed);
    uint8_t pub[32];
    size_t n = sizeof pub;
    if (!k || EVP_PKEY_get_raw_public_key(k.get(), pub, &n) != 1 || n != 32) return "";
    std::vector<uint8_t> d{static_cast<uint8_t>(role)};
    d.insert(d.end(), pub, pub + 32);
    return with_check(d);
}

std::vector<uint8_t> nkey_sign(const NkeyRaw& seed, const std::string& data) {
    auto k = key_of(seed);
    std::unique_ptr<EVP_MD_CTX, PkeyFree> ctx(EVP_MD_CTX_new());
    std::vector<uint8_t> sig(64);
    size_t n = sig.size();
    // Ed25519 signs the whole message in one pass, so no digest is named and a single
    // EVP_DigestSign covers data.
    if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return {};
    sig.resize(n);
    return sig;
}

}  // namespace tolvane::bridge
