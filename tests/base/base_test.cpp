/*
 * Unit tests for the base helpers: little-endian packing, varints, hex, UTF-8 and ASCII text
 * utilities, IoError rendering, known-answer digests, and the fatal-assertion and poisonable-mutex
 * machinery. Each test feeds literal inputs to one helper and compares the output with a fixed
 * expected value, so a failure points straight at that helper. The mutex tests depend on fatal
 * throwing a FatalAssertion that a catch of std::exception does not see. They also depend on a
 * lock guard telling apart a scope left normally from one left by unwinding.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/fatal.hpp"
#include "base/hex.hpp"
#include "base/io_error.hpp"
#include "base/poisonable_mutex.hpp"
#include "base/text.hpp"

namespace tarvek {
namespace {

TEST(Bytes, LittleEndianRoundTripAndLayout) {
    std::uint8_t buf[8];
    // Storing 0x0102030405060708 must put its lowest byte 0x08 at buf[0] and 0x01 at buf[7], which
    // is little-endian order.
    store_u64(buf, 0x0102030405060708ULL);
    EXPECT_EQ(buf[0], 0x08);
    EXPECT_EQ(buf[7], 0x01);
    EXPECT_EQ(load_u64(buf), 0x0102030405060708ULL);
    // store_u32 overwrites only the first four bytes. load_u16 then reads 0xbeef because the low
    // half is stored first.
    store_u32(buf, 0xdeadbeef);
    EXPECT_EQ(load_u32(buf), 0xdeadbeefu);
    EXPECT_EQ(load_u16(buf), 0xbeefu);
}

TEST(Bytes, VarintCases) {
    struct Case {
        std::uint64_t value;
        std::vector<std::uint8_t> bytes;
    };
    // Each value is written 7 bits per byte, low group first, with the top bit set while more
    // bytes follow. For example, 300 = 2·128 + 44 gives 0x2c|0x80 = 0xac and then 0x02. UINT64_MAX
    // needs all 10 bytes.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7f}},
        {128, {0x80, 0x01}},
        {300, {0xac, 0x02}},
        {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        append_varint(out, c.value);
        EXPECT_EQ(out, c.bytes) << c.value;
        std::span<const std::uint8_t> in(out);
        EXPECT_EQ(read_varint(in), c.value);
        // read_varint advances the span past what it consumed, so an exact decode leaves the span
        // empty.
        EXPECT_TRUE(in.empty());
    }
    // Each of these must be rejected: an empty input, a continuation byte with nothing after it, a
    // tenth byte that carries bits beyond 64, and an eleventh byte even though the value itself is
    // zero.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {0x80},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},  // overflows 64 bits
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // 11 bytes
    };
    for (const auto& b : bad) {
        std::span<const std::uint8_t> in(b);
        EXPECT_FALSE(read_varint(in).has_value());
    }
}

TEST(Hex, EncodesAndParses) {
    const std::uint8_t bytes[] = {0x00, 0xab, 0x10, 0xff};
    EXPECT_EQ(to_hex(bytes), "00ab10ff");
    EXPECT_EQ(u64_to_hex(0x4d58b021ff3f6140ULL), "4d58b021ff3f6140");
    EXPECT_EQ(u64_to_hex(1), "0000000000000001");
    EXPECT_EQ(from_hex("00AB10ff"), std::vector<std::uint8_t>({0x00, 0xab, 0x10, 0xff}));
    EXPECT_FALSE(from_hex("abc").has_value());
    EXPECT_FALSE(from_hex("zz").has_value());
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("B\xc3\xbcro"));
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
    // utf8_lossy swaps the invalid byte for a three-byte replacement sequence and keeps the valid
    // bytes around it unchanged.
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Text, DebugQuoteEscapes) {
    EXPECT_EQ(debug_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(debug_quote(std::string("\0\t\r\x01", 4)), "\"\\0\\t\\r\\u{1}\"");
    EXPECT_EQ(debug_quote("\xe2\x80\x94"), "\"\xe2\x80\x94\"");
    // A well-formed multi-byte sequence passes through unchanged, while the lone byte 0xff becomes
    // a \x escape.
    EXPECT_EQ(debug_quote("\xff"), "\"\\xff\"");
}

TEST(Text, AsciiCaseFoldingChangesOnlyAsciiLetters) {
    struct Case {
        std::string_view text, lower, upper;
    };
    const Case cases[] = {
        {"", "", ""},
        {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},  // the neighbours of both letter ranges
        {"Tarvek-Daemon.EXE", "tarvek-daemon.exe", "TARVEK-DAEMON.EXE"},
        {"09 _-./\\", "09 _-./\\", "09 _-./\\"},  // digits and marks stay
        {"\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4"},  // UTF-8 letters stay
        {"\x80\xc1\xe1\xff", "\x80\xc1\xe1\xff", "\x80\xc1\xe1\xff"},  // bytes above 0x7f stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_ascii_lower(c.text), c.lower) << c.text;
        std::string upper;
        // The upper-case side is built one char at a time through ascii_upper and compared with
        // the same table row.
        for (const char ch : c.text) upper.push_back(ascii_upper(ch));
        EXPECT_EQ(upper, c.upper) << c.text;
    }
}

TEST(IoErrorForms, OsAndCustom) {
    // Errno 13 must map to PermissionDenied. display is the OS message followed by "(os error
    // 13)", while a custom error displays only its own text.
    const IoError os = IoError::from_errno(13);
    EXPECT_EQ(os.kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(os.debug(), "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
    EXPECT_EQ(os.display(), "Permission denied (os error 13)");
    const IoError custom = IoError::custom(IoErrorKind::NotFound, "current_exe unavailable");
    EXPECT_EQ(custom.debug(), "Custom { kind: NotFound, error: \"current_exe unavailable\" }");
    EXPECT_EQ(custom.display(), "current_exe unavailable");
}

TEST(Digest, KnownAnswers) {
    EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Only the first 16 hex digits of the empty-input BLAKE3 digest are compared.
    EXPECT_EQ(to_hex(blake3({})).substr(0, 16), "af1349b9f5f9a1a6");
    EXPECT_EQ(to_hex(blake3(as_bytes("abc"))),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    // The streaming hasher is fed in two pieces, and its result is checked against a fixed known
    // answer for the joined input.
    Sha256Stream stream;
    stream.update(as_bytes("ab"));
    stream.update(as_bytes("c"));
    EXPECT_EQ(to_hex(stream.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fatal, IsNotAStandardException) {
    bool caught_by_name = false;
    // The inner catch of std::exception must not see the throw. The outer catch by FatalAssertion
    // then records whether the text arrived intact.
    try {
        try {
            fatal("broken invariant");
        } catch (const std::exception&) {
            FAIL() << "a fatal assertion must not be caught as std::exception";
        }
    } catch (const FatalAssertion& f) {
        caught_by_name = f.text() == "broken invariant";
    }
    EXPECT_TRUE(caught_by_name);
}

TEST(PoisonableMutex, UnwindingGuardPoisonsTheLock) {
    PoisonableMutex m;
    try {
        // The guard is destroyed while fatal's exception unwinds, and that poisons the mutex.
        // lock_checked then reports the poison through a flag instead of failing.
        auto guard = m.lock();
        fatal("failed while holding the lock");
    } catch (const FatalAssertion&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    auto checked = m.lock_checked();
    EXPECT_TRUE(checked.poisoned);
}

TEST(PoisonableMutex, GuardWithoutFailureLeavesLockHealthy) {
    PoisonableMutex m;
    { auto guard = m.lock(); }
    EXPECT_FALSE(m.is_poisoned());
    // A guard made while a failure was already unwinding does not poison on
    // that failure's account.
    struct Releaser {
        PoisonableMutex& m;
        ~Releaser() { auto g = m.lock(); }
    };
    try {
        // Releaser takes its lock only in its destructor, so the lock happens while throw 1 is
        // unwinding.
        Releaser r{m};
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonableMutexDeathTest, TakingPoisonedLockIsFatal) {
    // Runs in a child process. A second lock() on the poisoned mutex throws a FatalAssertion,
    // whose text is printed and turned into exit code 101, and stderr must contain "lock
    // poisoned". Reaching _Exit(0) would mean the lock was granted.
    EXPECT_EXIT(
        {
            PoisonableMutex m;
            try {
                auto guard = m.lock();
                fatal("first failure");
            } catch (const FatalAssertion&) {
            }
            try {
                auto again = m.lock();
            } catch (const FatalAssertion& f) {
                std::fprintf(stderr, "%s\n", f.text().c_str());
                std::_Exit(101);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(101), "lock poisoned");
}

TEST(PoisonableSharedMutex, OnlyWritersPoison) {
    // A shared guard left by unwinding leaves the lock healthy, but an exclusive guard poisons it.
    // After that, even lock_shared_checked reports the poison.
    PoisonableSharedMutex m;
    try {
        auto reader = m.lock_shared();
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(m.is_poisoned());
    try {
        auto writer = m.lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_TRUE(m.lock_shared_checked().poisoned);
}

}  // namespace
}  // namespace tarvek
