/*
 * Tests that SerializedSavepoint::from_bytes reads a 50-byte savepoint record (format version,
 * savepoint id, transaction id, root flag and an optional tree header) and that a wrong length,
 * version or flag is fatal with a message naming the bad value.
 */
#include "engine/page_store/savepoint.hpp"

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "support/expect_fatal.hpp"

namespace tarvek::engine {
namespace {

// Byte 0 is the version, bytes 1..8 and 9..16 the two u64 ids, and byte 17 the root flag; the
// remaining bytes stay 0xEE filler unless a root header is stored over them.
std::vector<std::uint8_t> record(std::uint8_t version, std::uint8_t root_flag, std::size_t size = 50) {
    std::vector<std::uint8_t> bytes(size, 0xEE);
    bytes[0] = version;
    store_u64(bytes.data() + 1, 0x0102030405060708ull);
    store_u64(bytes.data() + 9, 77);
    bytes[17] = root_flag;
    return bytes;
}

TEST(SerializedSavepoint, ReadsTheRecord) {
    // With a root: r3.5/2 (packed with stray index bits the order masks off).
    auto bytes = record(3, 1);
    const TreeHeader root{PageNumber{3, 5, 2}, PageChecksum{0x1111, 0x2222}, 9};
    root.store(bytes.data() + 18);
    // An extra bit is set on top of the stored page number, yet the parsed root still equals
    // `root`, so from_bytes drops it.
    store_u64(bytes.data() + 18, PageNumber{3, 5, 2}.to_u64() | 0x40000);
    const auto with_root = SerializedSavepoint::from_bytes(bytes);
    EXPECT_EQ(with_root.savepoint_id, 0x0102030405060708ull);
    EXPECT_EQ(with_root.transaction_id, 77u);
    ASSERT_TRUE(with_root.data_root.has_value());
    EXPECT_EQ(*with_root.data_root, root);

    // Without a root, bytes 18..49 are ignored whatever they hold.
    const auto without = SerializedSavepoint::from_bytes(record(3, 0));
    EXPECT_EQ(without.transaction_id, 77u);
    EXPECT_FALSE(without.data_root.has_value());
}

TEST(SerializedSavepointDeathTest, MalformedRecordsAreFatal) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    // The empty record yields the length message, so length is checked before any byte is read.
    const Case cases[] = {
        {record(3, 0, 49), "savepoint record is 49 bytes long, expected 50"},
        {record(3, 1, 51), "savepoint record is 51 bytes long, expected 50"},
        {{}, "savepoint record is 0 bytes long, expected 50"},
        {record(2, 1), "savepoint record has format version 2, expected 3"},
        {record(3, 2), "savepoint record has root flag 2, expected 0 or 1"},
    };
    for (const Case& c : cases) {
        EXPECT_FATAL(SerializedSavepoint::from_bytes(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace tarvek::engine
