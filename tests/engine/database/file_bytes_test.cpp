// The bytes a fixed sequence of operations leaves in the file. Speed work on
// the page cache, the tree code or the commit must not change which pages a
// commit writes, where they go or what they hold: a file written by one build
// must be the file another build writes. When a deliberate change to the
// file's contents makes the digest below move, the change says why and the
// digest is updated with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "engine/database/db.hpp"
#include "engine/database/table.hpp"
#include "support/engine/fault_backend.hpp"

namespace tarvek::engine {
namespace {

using test::FaultDisk;

constexpr std::uint64_t SEED = 0x5eed'f11e;
// SHA-256 of the file the workload below leaves, with the default page size.
constexpr std::string_view EXPECTED_DIGEST = "ced57be68de8e7b1bdb721bff89788914d525dbf3d0503ffba69b40d193e2ead";

void commit(WriteTransaction txn) {
    auto committed = std::move(txn).commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().debug();
}

// Bulk inserts in random order (values from empty to several pages), removes,
// overwrites, a second table, single-row commits, a table deleted, and a
// close: the paths that allocate, free, split, merge and reuse pages.
std::vector<std::uint8_t> seeded_workload_file() {
    auto disk = FaultDisk::create();
    {
        auto db = DatabaseBuilder().open(disk->backend());
        EXPECT_TRUE(db.has_value()) << db.error().debug();
        if (!db) return {};
        std::mt19937_64 random(SEED);
        auto value_of = [&](std::size_t size) {
            std::vector<std::uint8_t> value(size);
            for (auto& byte : value) byte = static_cast<std::uint8_t>(random());
            return value;
        };
        std::vector<std::uint64_t> keys(20'000);
        for (auto& key : keys) key = random();

        {
            auto txn = db->begin_write();
            EXPECT_TRUE(txn.has_value());
            {
                auto table = txn->open_table<U64, ByteStr>("pairs");
                EXPECT_TRUE(table.has_value());
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    const std::size_t size = i % 997 == 0 ? 9'000 : random() % 300;
                    EXPECT_TRUE(table->insert(keys[i], value_of(size)).has_value());
                }
                auto other = txn->open_table<U64, ByteStr>("other");
                EXPECT_TRUE(other.has_value());
                for (std::uint64_t k = 0; k < 500; ++k) EXPECT_TRUE(other->insert(k, value_of(40)).has_value());
            }
            commit(std::move(*txn));
        }
        std::shuffle(keys.begin(), keys.end(), random);
        {
            auto txn = db->begin_write();
            EXPECT_TRUE(txn.has_value());
            {
                auto table = txn->open_table<U64, ByteStr>("pairs");
                EXPECT_TRUE(table.has_value());
                for (std::size_t i = 0; i < 6'000; ++i) EXPECT_TRUE(table->remove(keys[i]).has_value());
                for (std::size_t i = 6'000; i < 9'000; ++i) {
                    EXPECT_TRUE(table->insert(keys[i], value_of(random() % 500)).has_value());
                }
            }
            commit(std::move(*txn));
        }
        for (std::uint64_t k = 0; k < 20; ++k) {
            auto txn = db->begin_write();
            EXPECT_TRUE(txn.has_value());
            {
                auto table = txn->open_table<U64, ByteStr>("pairs");
                EXPECT_TRUE(table.has_value());
                EXPECT_TRUE(table->insert(random(), value_of(200)).has_value());
            }
            commit(std::move(*txn));
        }
        {
            auto txn = db->begin_write();
            EXPECT_TRUE(txn.has_value());
            auto deleted = txn->delete_table("other");
            EXPECT_TRUE(deleted.has_value() && *deleted);
            commit(std::move(*txn));
        }
    }
    return disk->image();
}

TEST(FileBytes, ASeededWorkloadLeavesTheSameFileEveryTime) {
    const auto first = seeded_workload_file();
    ASSERT_FALSE(first.empty());
    const std::string digest = to_hex(sha256(first));
    EXPECT_EQ(digest, to_hex(sha256(seeded_workload_file()))) << "the file depends on something besides the operations";
    EXPECT_EQ(digest, EXPECTED_DIGEST) << "file length " << first.size();
}

}  // namespace
}  // namespace tarvek::engine
