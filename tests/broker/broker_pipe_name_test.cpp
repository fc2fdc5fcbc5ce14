// The per-user broker pipe name and the PELLARD_DISABLE switch.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "base/digest.hpp"
#include "broker/broker_pipe_name.hpp"

namespace tarvek::broker {
namespace {

// The hash worked out here from the uid alone: the Unix-user SID
// S-1-22-1-<uid> written out byte by byte, hex, BLAKE3, 8 bytes.
std::string expected_hash_for_uid(std::uint32_t uid) {
    // Writes the 16 SID bytes as hex: a fixed 8-byte prefix, then 0x01000000 through %08x, then
    // the uid one byte at a time, low byte first. For uid 1000 = 0x3e8 the tail is e8030000.
    char sid_hex[64];
    std::snprintf(sid_hex, sizeof sid_hex, "0102000000000016%08x%02x%02x%02x%02x", 0x01000000u, uid & 0xff,
                  (uid >> 8) & 0xff, (uid >> 16) & 0xff, uid >> 24);
    const std::string identity = std::string("windows-sid:") + sid_hex;
    // The identity text is hashed, not the raw SID bytes. Only the first 8 digest bytes are kept,
    // which gives 16 lowercase hex characters.
    const auto digest = blake3({reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()});
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[static_cast<std::size_t>(i)]);
        hex += two;
    }
    return hex;
}

TEST(BrokerPipeName, IsDerivedFromTheUnixUserSid) {
    const std::uint8_t sid_1000[] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xe8, 3, 0, 0};
    // The byte array here must yield the same text that the helper builds for uid 1000, so
    // user_identity_text hexes the bytes in order.
    EXPECT_EQ(user_identity_text(sid_1000), "windows-sid:010200000000001601000000e8030000");
    EXPECT_EQ(user_sid_hash("windows-sid:010200000000001601000000e8030000"), expected_hash_for_uid(1000));
    EXPECT_NE(expected_hash_for_uid(1000), expected_hash_for_uid(1001));

    // The live identity must equal the hash worked out from the effective uid.
    const auto own = expected_hash_for_uid(static_cast<std::uint32_t>(::geteuid()));
    EXPECT_EQ(platform_user_identity(), own);
    const auto endpoint = broker_endpoint();
    ASSERT_TRUE(endpoint) << endpoint.error();
    // The pipe name is 7 + 16 + 7 = 30 characters. The 9-character namespace prefix (two
    // backslashes, a dot, a backslash, "pipe", a backslash) brings the path to 39.
    EXPECT_EQ(*endpoint, "\\\\.\\pipe\\zuv-v1-" + own + "-shared");
    EXPECT_EQ(endpoint->size(), 39u);
    EXPECT_EQ(broker_endpoint(), endpoint);  // the same every time
    const auto path = broker_pipe_path(own);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->name, "zuv-v1-" + own + "-shared");
    EXPECT_EQ(path->name.size(), 30u);
    EXPECT_EQ(path->path, *endpoint);
}

TEST(BrokerPipeName, HashTextsAreCheckedForLengthThenCharacters) {
    const struct {
        std::string hash;
        const char* display;  // nullptr: accepted
    } cases[] = {
        {"0123456789abcdef", nullptr},
        {"0123456789abcde", "invalid name 0123456789abcde: user_sid_hash must be exactly 16 hex characters"},
        {"0123456789abcdef0", "invalid name 0123456789abcdef0: user_sid_hash must be exactly 16 hex characters"},
        {"", "invalid name : user_sid_hash must be exactly 16 hex characters"},
        // Bytes are counted, not characters: 14 digits and an é are 16 bytes.
        {"0123456789abcd\xc3\xa9", "invalid name 0123456789abcd\xc3\xa9: user_sid_hash must be lowercase hex"},
        {"0123456789Abcdef", "invalid name 0123456789Abcdef: user_sid_hash must be lowercase hex"},
        {"0123456789abcdeg", "invalid name 0123456789abcdeg: user_sid_hash must be lowercase hex"},
    };
    // Length is checked before characters. So 15 or 17 valid hex digits fail on length, and the é
    // row reaches the character check only because its two bytes make 16.
    for (const auto& c : cases) {
        const auto checked = broker_pipe_path(c.hash);
        if (c.display == nullptr) {
            EXPECT_TRUE(checked) << c.hash;
        } else {
            ASSERT_FALSE(checked) << c.hash;
            EXPECT_EQ(checked.error().display(), c.display);
        }
    }
    // debug escapes the name's quote, while display formats the limit, the numbers and the reason
    // as given.
    EXPECT_EQ(BrokerPathError(BrokerPathError::InvalidName{"x\"", "why"}).debug(),
              "InvalidName { name: \"x\\\"\", reason: \"why\" }");
    EXPECT_EQ(BrokerPathError(BrokerPathError::PathTooLong{"Windows MAX_PATH", 261, 260}).display(),
              "derived path exceeds Windows MAX_PATH (261 > 260)");
    EXPECT_EQ(BrokerPathError(BrokerPathError::UserIdentity{"IsValidSid returned false"}).display(),
              "failed to read platform user identity: IsValidSid returned false");
}

TEST(BrokerPipeName, TokenFailureTexts) {
    using E = UserIdentityError;
    const std::pair<E::Variant, const char*> cases[] = {
        {E::OpenProcessToken{5}, "OpenProcessToken failed (GetLastError=5)"},
        {E::SizeQuery{1, 0}, "GetTokenInformation size query failed (ok=1, GetLastError=0)"},
        {E::ZeroRequiredBytes{}, "GetTokenInformation reported 0 required bytes"},
        {E::RealQuery{87}, "GetTokenInformation real query failed (GetLastError=87)"},
        {E::NullSid{}, "TOKEN_USER returned a null SID pointer"},
        {E::InvalidSid{}, "IsValidSid returned false"},
        {E::ImplausibleSidLength{2048}, "GetLengthSid returned implausible length 2048"},
    };
    // Each case carries the raw values it was built with, such as GetLastError codes or the ok
    // flag, and display puts them into a fixed sentence.
    for (const auto& [error, text] : cases) EXPECT_EQ(E(error).display(), text);
}

// Sets PELLARD_DISABLE for one scope and puts the old value back.
class DisableVar {
public:
    explicit DisableVar(const char* value) {
        // The old value is copied into old_ before any change, because setenv or unsetenv can
        // invalidate the pointer getenv returned.
        if (const char* old = ::getenv(DISABLE_VAR)) old_ = old;
        if (value) ::setenv(DISABLE_VAR, value, 1);
        else ::unsetenv(DISABLE_VAR);
    }
    ~DisableVar() {
        // Restores the prior state exactly: the old text is put back if there was one, otherwise
        // the variable is removed again.
        if (old_) ::setenv(DISABLE_VAR, old_->c_str(), 1);
        else ::unsetenv(DISABLE_VAR);
    }

private:
    std::optional<std::string> old_;
};

TEST(BrokerDisabled, OnlyUnsetAndExactlyOneAreValid) {
    {
        DisableVar var(nullptr);
        EXPECT_EQ(broker_disabled(), false);
    }
    {
        DisableVar var("1");
        EXPECT_EQ(broker_disabled(), true);
    }
    // Anything other than unset or exactly "1" is an error, including empty, padded and word
    // spellings. The display quotes the value with escapes and shows the invalid byte through
    // lossy replacement.
    const std::pair<const char*, const char*> errors[] = {
        {"0", "PELLARD_DISABLE must be unset or 1, got \"0\""},
        {"", "PELLARD_DISABLE must be unset or 1, got \"\""},
        {" 1", "PELLARD_DISABLE must be unset or 1, got \" 1\""},
        {"1 ", "PELLARD_DISABLE must be unset or 1, got \"1 \""},
        {"true", "PELLARD_DISABLE must be unset or 1, got \"true\""},
        {"a\"b\\", "PELLARD_DISABLE must be unset or 1, got \"a\\\"b\\\\\""},
        {"\xff" "1", "PELLARD_DISABLE must be unset or 1, got \"\xef\xbf\xbd" "1\""},
    };
    for (const auto& [value, text] : errors) {
        DisableVar var(value);
        const auto disabled = broker_disabled();
        // broker_disabled returns a result with an error side, so ASSERT_FALSE checks for failure,
        // not for a false flag.
        ASSERT_FALSE(disabled) << value;
        EXPECT_EQ(disabled.error().display(), text);
    }
}

}  // namespace
}  // namespace tarvek::broker
