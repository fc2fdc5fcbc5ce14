/*
 * Checks the cook key encoding byte for byte against hand-written hex. Each key is encoded with
 * encode_cook_key, compared with the generated message's serialisation through to_wire, and
 * decoded back with decode_cook_key. Further tests show that an empty profile gives a distinct key
 * and that the recipe hash dominates byte ordering. The last test feeds malformed byte strings,
 * built with the Pb helper, and expects InvalidData I/O errors.
 */
#include "state/cook_key_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "support/pb_bytes.hpp"
#include "wire/stored_records.hpp"

namespace tarvek {
namespace {

// Every byte of the 32-byte digest is set to fill, so 0x11 appears in hex as 64 '1' characters.
Sha256Digest digest(std::uint8_t fill) {
    Sha256Digest d;
    d.fill(fill);
    return d;
}

// The stored bytes, written out by hand: 0A 20 and the hash, then each
// non-empty string as field byte, length, text.
const std::string HASH_11 = "0a20" + std::string(64, '1');

TEST(CookKeyCodec, StoredBytesMatchHandBuiltVectors) {
    const std::string triple = "x86_64-unknown-linux-gnu";  // 24 bytes: 12 18
    // 200 does not fit in one varint byte, so its length is written as c8 01.
    const std::string long_version(200, 'v');               // 200 bytes: 2a c8 01
    struct Case {
        const char* name;
        CookKey key;
        std::string hex;
    };
    // The field bytes 12, 1a, 22 and 2a precede triple, profile, channel and rustc version in that
    // order; each empty string adds nothing.
    const Case cases[] = {
        {"every string empty: the hash alone", CookKey{digest(0x11), "", "", "", ""}, HASH_11},
        {"empty profile is left out", CookKey{digest(0x11), triple, "", "stable", "1.80.0"},
         HASH_11 + "1218" + to_hex(as_bytes(triple)) + "2206" + to_hex(as_bytes("stable")) + "2a06" +
             to_hex(as_bytes("1.80.0"))},
        {"non-empty profile sits between triple and channel",
         CookKey{digest(0x11), triple, "release", "stable", "1.80.0"},
         HASH_11 + "1218" + to_hex(as_bytes(triple)) + "1a07" + to_hex(as_bytes("release")) + "2206" +
             to_hex(as_bytes("stable")) + "2a06" + to_hex(as_bytes("1.80.0"))},
        {"target triple alone", CookKey{digest(0x11), "t", "", "", ""}, HASH_11 + "120174"},
        {"profile alone", CookKey{digest(0x11), "", "p", "", ""}, HASH_11 + "1a0170"},
        {"channel alone", CookKey{digest(0x11), "", "", "c", ""}, HASH_11 + "220163"},
        {"rustc version alone", CookKey{digest(0x11), "", "", "", "r"}, HASH_11 + "2a0172"},
        {"a length of two varint bytes", CookKey{digest(0x11), "", "", "", long_version},
         HASH_11 + "2ac801" + to_hex(as_bytes(long_version))},
        {"UTF-8 counted in bytes", CookKey{digest(0x11), "", "\xc3\xa9", "", ""}, HASH_11 + "1a02c3a9"},
    };
    for (const auto& c : cases) {
        const auto bytes = encode_cook_key(c.key);
        EXPECT_EQ(to_hex(bytes), c.hex) << c.name;
        // The encoder must allocate exactly the bytes it writes.
        EXPECT_EQ(bytes.capacity(), bytes.size()) << c.name;
        // The generated message serialises to the same bytes.
        const std::string serialised = to_wire(c.key).SerializeAsString();
        EXPECT_EQ(to_hex(as_bytes(serialised)), c.hex) << c.name;
        // And they read back as the same key.
        const auto decoded = decode_cook_key(bytes);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().display();
        EXPECT_EQ(*decoded, c.key) << c.name;
    }
}

TEST(CookKeyCodec, EmptyAndNonEmptyProfileAreDifferentKeysAndRowsSortByHashFirst) {
    const CookKey bare{digest(0x22), "t", "", "c", "r"};
    CookKey with_profile = bare;
    with_profile.profile = "dev";
    // Because an empty profile is left out of the encoding, "" and "dev" produce different bytes.
    EXPECT_NE(encode_cook_key(bare), encode_cook_key(with_profile));

    // A smaller hash sorts first whatever the strings say.
    const CookKey small_hash{digest(0x21), "zzz", "zzz", "zzz", "zzz"};
    // Both keys start with the same 0a20 prefix, so the first hash byte, 0x21 against 0x22,
    // settles the comparison before any string is reached.
    EXPECT_LT(encode_cook_key(small_hash), encode_cook_key(bare));
    EXPECT_LT(encode_cook_key(small_hash), encode_cook_key(with_profile));
}

TEST(CookKeyCodec, DecodeRejectsBadKeysAsInvalidData) {
    using test::Pb;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string display;
    };
    const Case cases[] = {
        {"no recipe hash", Pb().str(2, "t").bytes(),
         "IO error: invalid SHA-256 length on the wire: expected 32 bytes, got 0"},
        {"31-byte hash", Pb().str(1, std::string(31, 'h')).bytes(),
         "IO error: invalid SHA-256 length on the wire: expected 32 bytes, got 31"},
        {"33-byte hash", Pb().str(1, std::string(33, 'h')).bytes(),
         "IO error: invalid SHA-256 length on the wire: expected 32 bytes, got 33"},
        {"a tagged row is not a key", Pb().raw({0x01}).raw(encode_cook_key(CookKey{})).bytes(), ""},
        {"truncated", Pb().raw({0x0a, 0x20, 0x00}).bytes(), ""},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_cook_key(c.bytes);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        // Every failure must be the Io alternative of DbError with kind InvalidData.
        const auto* io = std::get_if<DbError::Io>(&decoded.error().value());
        ASSERT_NE(io, nullptr) << c.name;
        EXPECT_EQ(io->error.kind(), IoErrorKind::InvalidData) << c.name;
        // An empty expected display means only the kind is checked for that case.
        if (!c.display.empty()) {
            EXPECT_EQ(decoded.error().display(), c.display) << c.name;
        }
    }
}

}  // namespace
}  // namespace tarvek
