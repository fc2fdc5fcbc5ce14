// The bytes remove-heavy workloads leave in the file: which pages a remove
// rewrites, merges, splits again and frees, and what they hold, for every
// width of key and value. A faster remove must leave the same files; when a
// deliberate change to the file's contents moves a digest, the change says why
// and the table is updated with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "engine/database/db.hpp"
#include "engine/database/table.hpp"
#include "support/engine/fault_backend.hpp"

namespace tarvek::engine {
namespace {

using test::FaultDisk;

// Keys and values made from a random id and the pair's position.
std::uint64_t u64_key(std::uint64_t id) { return id; }
std::string str_key(std::uint64_t id) { return std::to_string(id % 1'000'000'007) + std::string(id % 13, 'k'); }

std::vector<std::uint8_t> random_bytes(std::mt19937_64& random, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
}
// Mostly short values, now and then one that takes a run of pages.
std::vector<std::uint8_t> mixed_value(std::mt19937_64& random, std::size_t i) {
    return random_bytes(random, i % 1499 == 0 ? 7'000 : random() % 300);
}
std::vector<std::uint8_t> hundred_bytes(std::mt19937_64& random, std::size_t) { return random_bytes(random, 100); }
std::uint64_t u64_value(std::mt19937_64& random, std::size_t) { return random(); }

struct Workload {
    std::uint64_t seed;
    std::size_t pairs;
    std::size_t first_removes;   // in one transaction
    std::size_t second_removes;  // in the next
    bool in_key_order;           // else in random order
};

// Loads the pairs in one transaction, then removes in two (a missing key now
// and then), checking every removed value; the file's digest.
template <class K, class V, class MakeKey, class MakeValue>
std::string removes_file_digest(const Workload& w, MakeKey make_key, MakeValue make_value) {
    auto disk = FaultDisk::create();
    {
        auto db = DatabaseBuilder().open(disk->backend());
        EXPECT_TRUE(db.has_value());
        if (!db) return {};
        std::mt19937_64 random(w.seed);
        std::vector<std::uint64_t> ids(w.pairs);
        for (auto& id : ids) id = random();
        std::vector<std::vector<std::uint8_t>> values;
        {
            auto txn = db->begin_write();
            EXPECT_TRUE(txn.has_value());
            {
                auto table = txn->template open_table<K, V>("t");
                EXPECT_TRUE(table.has_value());
                for (std::size_t i = 0; i < w.pairs; ++i) {
                    const auto value = make_value(random, i);
                    const auto stored = V::to_bytes(value);
                    values.emplace_back(stored.begin(), stored.end());
                    EXPECT_TRUE(table->insert(make_key(ids[i]), value).has_value());
                }
            }
            EXPECT_TRUE(std::move(*txn).commit().has_value());
        }
        std::vector<std::size_t> order(w.pairs);
        for (std::size_t i = 0; i < w.pairs; ++i) order[i] = i;
        if (w.in_key_order) {
            std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return make_key(ids[a]) < make_key(ids[b]); });
        } else {
            std::ranges::shuffle(order, random);
        }
        std::size_t next = 0;
        for (const std::size_t count : {w.first_removes, w.second_removes}) {
            auto txn = db->begin_write();
            EXPECT_TRUE(txn.has_value());
            {
                auto table = txn->template open_table<K, V>("t");
                EXPECT_TRUE(table.has_value());
                for (std::size_t r = 0; r < count; ++r, ++next) {
                    {
                        auto removed = table->remove(make_key(ids[order[next]]));
                        EXPECT_TRUE(removed.has_value() && removed->has_value());
                        if (removed && *removed) {
                            EXPECT_TRUE(std::ranges::equal((*removed)->bytes(), values[order[next]]));
                        }
                    }
                    if (r % 7 == 3) {
                        EXPECT_TRUE(table->remove(make_key(random())).has_value());
                    }
                }
            }
            EXPECT_TRUE(std::move(*txn).commit().has_value());
        }
    }
    return to_hex(sha256(disk->image()));
}

TEST(FileBytes, RemoveHeavyWorkloadsLeaveTheSameFilesEveryTime) {
    struct Case {
        const char* name;
        std::string (*run)();
        std::string_view digest;
    };
    const Case cases[] = {
        {"u64 keys, mixed values",
         [] { return removes_file_digest<U64, ByteStr>({1, 30'000, 15'000, 10'000, false}, u64_key, mixed_value); },
         "fb45acd5dc2a2f6bb1659055c2e4091580527b1f171d03c1325f342dbe41bfab"},
        {"u64 keys, 100-byte values",
         [] { return removes_file_digest<U64, ByteStr>({2, 40'000, 20'000, 19'000, false}, u64_key, hundred_bytes); },
         "77ca7c685f04591dda5b14e71e394a0a848a537ade9e91ce442ee403dd0959e4"},
        {"u64 keys, u64 values",
         [] { return removes_file_digest<U64, U64>({3, 60'000, 30'000, 29'000, false}, u64_key, u64_value); },
         "104aa620a23bf0e136ceba5ad618bd5490ef8dc60c2ffd0e5ac6d9025d9df7ff"},
        {"string keys, mixed values",
         [] {
             return removes_file_digest<Str, ByteStr>({4, 20'000, 10'000, 9'000, false},
                                                      [](std::uint64_t id) { return str_key(id); }, mixed_value);
         },
         "26090d620162caf0a96f621bb891144fe2eb231234fa1639298bc0d76cb298a3"},
        {"in key order",
         [] { return removes_file_digest<U64, ByteStr>({5, 30'000, 20'000, 9'990, true}, u64_key, hundred_bytes); },
         "2ee3ade02c13620f05e282c40fb79514b7d0e0dde237fc9ec8af477db70d09f5"},
        {"down to one pair",
         [] { return removes_file_digest<U64, ByteStr>({6, 3'000, 2'999, 1, false}, u64_key, hundred_bytes); },
         "8c4e4edfd8e6db10792ed4ad21c4a0ab3a2e4f874d730dff1240a2b1fd0a0977"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.digest) << c.name;
}

}  // namespace
}  // namespace tarvek::engine
