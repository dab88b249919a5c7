// Decentralised NATS credentials made by the tests themselves: operator,
// account and user key pairs, the signed JWTs that chain them, and the
// credentials file a user is given. A JWT is base64url(header) "."
// base64url(claims) "." base64url(Ed25519 signature of the first two parts
// by the issuer's key); its claims name the issuer ("iss") and the subject
// ("sub") by public key, and carry the role's own fields under "nats".
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "nkey.h"

namespace bridge_test {

struct NatsIdentity {
    tolvane::bridge::NkeyRaw raw{};
    tolvane::bridge::NkeyRole role{};
    std::string pub, seed;

    static NatsIdentity make(tolvane::bridge::NkeyRole role) {
        NatsIdentity id;
        std::random_device rd;
        for (auto& b : id.raw) b = static_cast<uint8_t>(rd());
        id.role = role;
        id.pub = tolvane::bridge::nkey_public_key(id.raw, role);
        id.seed = tolvane::bridge::nkey_encode_seed(id.raw, role);
        return id;
    }
};

inline std::string base64url(const std::string& in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) out += kAlphabet[(acc >> (bits -= 6)) & 63];
    }
    if (bits) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;  // unpadded, as JWTs are
}

// The token's id: base32 (unpadded) of the SHA-512/256 of its claims.
inline std::string jwt_id(const std::string& claims) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const EVP_MD* sha = EVP_get_digestbyname("SHA512-256");
    if (!sha || EVP_Digest(claims.data(), claims.size(), md, &n, sha, nullptr) != 1) return "";
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned int i = 0; i < n; ++i) {
        acc = (acc << 8) | md[i];
        bits += 8;
        while (bits >= 5) out += kAlphabet[(acc >> (bits -= 5)) & 31];
    }
    if (bits) out += kAlphabet[(acc << (5 - bits)) & 31];
    return out;
}

// A JWT about subject, signed by issuer; nats is the role's JSON object.
inline std::string issue_jwt(const NatsIdentity& issuer, const NatsIdentity& subject, const std::string& name,
                             const std::string& nats) {
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string fields = "\"iat\":" + std::to_string(now) + ",\"iss\":\"" + issuer.pub + "\",\"name\":\"" +
                               name + "\",\"sub\":\"" + subject.pub + "\"";
    const std::string claims =
        "{\"jti\":\"" + jwt_id("{" + fields + "}") + "\"," + fields + ",\"nats\":" + nats + "}";
    const std::string signed_part =
        base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64url(claims);
    const std::vector<uint8_t> sig = tolvane::bridge::nkey_sign(issuer.raw, signed_part);
    return signed_part + "." + base64url(std::string(sig.begin(), sig.end()));
}

inline std::string operator_jwt(const NatsIdentity& op) {
    return issue_jwt(op, op, "tolvane-test-operator", R"({"type":"operator","version":2})");
}

// An account without limits; with JetStream (storage without limit) or without.
inline std::string account_jwt(const NatsIdentity& op, const NatsIdentity& account, bool jetstream) {
    const std::string js = jetstream ? R"(,"mem_storage":-1,"disk_storage":-1,"streams":-1,"consumer":-1)" : "";
    return issue_jwt(op, account, "tolvane-test-account",
                     R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,"wildcards":true,)"
                     R"("conn":-1,"leaf":-1)" + js + R"(},"default_permissions":{"pub":{},"sub":{}},)"
                     R"("type":"account","version":2})");
}

inline std::string user_jwt(const NatsIdentity& account, const NatsIdentity& user) {
    return issue_jwt(account, user, "relay",
                     R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2})");
}

// A credentials file in the decorated form the NATS tools write: the
// user's JWT, then its seed, each between marker lines.
inline std::string creds_file(const std::string& jwt, const std::string& seed) {
    return "-----BEGIN NATS USER JWT-----\n" + jwt + "\n------END NATS USER JWT------\n\n"
           "-----BEGIN USER NKEY SEED-----\n" + seed + "\n------END USER NKEY SEED------\n";
}

}  // namespace bridge_test
