/*
 * Percent-escapes any byte string into a shared-object name, or into a SHA-256 digest form when
 * too long, and reverses the escaped form for the stale-object listing.
 */
#include "platform/object_name.h"

#include "platform/sha256.h"

namespace tolvane::platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string EscapedObjectName(const std::string& root, const std::string& prefix, const std::string& name) {
    // A slash or backslash would name another folder or namespace:
    // everything but plain characters is escaped.
    std::string out = root + prefix + ".";
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-';
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            // Each escaped byte takes three characters, so a name can triple in length: a space
            // (0x20) becomes %20, and '/' (0x2F) becomes %2F.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // The 200-character limit counts root and prefix too; a digested name cannot be unescaped back
    // to its original.
    if (out.size() <= 200) return out;
    std::string digest = root + prefix + "~";
    for (uint8_t b : Sha256(name)) {
        digest += kHex[b >> 4];
        digest += kHex[b & 15];
    }
    return digest;
}

std::string UnescapeObjectName(const std::string& escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            out += escaped[i];
            continue;
        }
        // Both hex digits are read only when two characters follow the '%', so a trailing "%4" or
        // a non-hex digit yields "".
        int hi = i + 2 < escaped.size() ? HexValue(escaped[i + 1]) : -1;
        int lo = hi >= 0 ? HexValue(escaped[i + 2]) : -1;
        if (lo < 0) return {};
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace tolvane::platform
