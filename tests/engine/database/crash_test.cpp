#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "db_test_support.hpp"

namespace tarvek::engine::test {
namespace {

// The sanitizer build runs a shorter script with one image per point.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kCrashImagesPerPoint = 1;
constexpr int kSessions = 2;
constexpr int kTransactionsPerSession = 5;
#else
constexpr std::uint64_t kCrashImagesPerPoint = 4;
constexpr int kSessions = 4;
constexpr int kTransactionsPerSession = 10;
#endif

// One committed state of the workload and the backend calls around its
// commit: the state may be on the file after a crash once the commit has
// started, and must be (or a newer one) once it returned.
struct CommittedState {
    Tables tables;
    std::size_t started;
    std::size_t acked;
};

// A scripted run of write transactions (inserts, removes, table creates and
// deletes, an occasional abort) over several open-close sessions, recorded on
// an in-memory disk.
class Workload {
public:
    explicit Workload(std::uint64_t seed) : rng_(seed) {}

    void run(FaultDisk& disk, const std::shared_ptr<FaultDisk>& shared, Opener& opener) {
        history_.push_back({{}, 0, 0});
        for (int session = 0; session < kSessions; ++session) {
            auto db = opener.open(shared);
            ASSERT_TRUE(db.has_value()) << db.error().debug();
            if (session == 0) history_[0].acked = disk.call_count();
            for (int n = 0; n < kTransactionsPerSession; ++n) {
                ASSERT_NO_FATAL_FAILURE(one_transaction(*db, disk));
            }
        }
    }

    const std::vector<CommittedState>& history() const { return history_; }

    std::set<std::string> table_names() const {
        std::set<std::string> names;
        for (const auto& state : history_) {
            for (const auto& [name, rows] : state.tables) names.insert(name);
        }
        return names;
    }

private:
    std::uint64_t pick(std::uint64_t bound) {
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(rng_);
    }

    std::string value() {
        std::string text(1 + pick(90), 'a');
        for (char& c : text) c = static_cast<char>('a' + pick(26));
        return text;
    }

    void one_transaction(Database& db, FaultDisk& disk) {
        Tables next = history_.back().tables;
        auto txn = db.begin_write();
        ASSERT_TRUE(txn.has_value()) << txn.error().debug();
        const std::uint64_t kind = pick(10);
        if (kind == 0 && !next.empty()) {
            auto victim = next.begin();
            std::advance(victim, static_cast<long>(pick(next.size())));
            auto deleted = txn->delete_table(victim->first);
            ASSERT_TRUE(deleted.has_value() && *deleted);
            next.erase(victim);
        } else {
            std::string name = "t" + std::to_string(next_table_);
            if (kind <= 2 || next.empty()) {
                ++next_table_;
            } else {
                auto chosen = next.begin();
                std::advance(chosen, static_cast<long>(pick(next.size())));
                name = chosen->first;
            }
            Rows& rows = next[name];
            auto table = txn->open_table<U64, ByteStr>(name);
            ASSERT_TRUE(table.has_value()) << table.error().debug();
            for (std::uint64_t i = 0, inserts = 1 + pick(30); i < inserts; ++i) {
                const std::uint64_t key = pick(200);
                rows[key] = value();
                ASSERT_TRUE(table->insert(key, to_bytes(rows[key])).has_value());
            }
            for (std::uint64_t i = 0, removes = pick(10); i < removes && !rows.empty(); ++i) {
                auto victim = rows.begin();
                std::advance(victim, static_cast<long>(pick(rows.size())));
                auto removed = table->remove(victim->first);
                ASSERT_TRUE(removed.has_value() && removed->has_value());
                rows.erase(victim);
            }
        }
        if (pick(8) == 0) {
            ASSERT_TRUE(std::move(*txn).abort().has_value());
            return;
        }
        const std::size_t started = disk.call_count();
        auto committed = std::move(*txn).commit();
        ASSERT_TRUE(committed.has_value()) << committed.error().debug();
        history_.push_back({std::move(next), started, disk.call_count()});
    }

    std::mt19937_64 rng_;
    std::vector<CommittedState> history_;
    int next_table_ = 0;
};

Tables read_all(Database& db, const std::set<std::string>& names) {
    Tables tables;
    for (const std::string& name : names) {
        if (auto rows = read_rows(db, name)) tables.emplace(name, std::move(*rows));
    }
    return tables;
}

// The workload, from the creation of the file on, crashed after every
// backend call, each with several crash images (unsynced writes dropped, applied in part or torn at sectors, length
// changes applied or not): every image reopens, through a repair where
// needed, to exactly the state of a commit between the last acknowledged and
// the last started one, with every checksum verifying and the allocators as a
// rebuild from the file would make them. A crash inside the creation reopens
// as the new, empty database.
TEST(DatabaseCrash, EveryCrashImageReopensToACommittedState) {
    constexpr std::uint64_t kSeed = 20261214;
    SCOPED_TRACE("workload seed " + std::to_string(kSeed));
    auto disk = FaultDisk::create();
    Opener opener;
    opener.cache_size = 16 * kDbPageSize;  // dirty pages reach the file before their commit too
    Workload workload(kSeed);
    ASSERT_NO_FATAL_FAILURE(workload.run(*disk, disk, opener));
    const auto& history = workload.history();
    ASSERT_GT(history.size(), static_cast<std::size_t>(kSessions * kTransactionsPerSession / 2));
    const auto names = workload.table_names();

    std::size_t repaired = 0, loaded = 0;
    for (std::size_t calls = 0; calls <= disk->call_count(); ++calls) {
        std::size_t acked = 0, started = 0;
        for (std::size_t k = 0; k < history.size(); ++k) {
            if (history[k].acked <= calls) acked = k;
            if (history[k].started < calls) started = k;
        }
        for (std::uint64_t seed = 0; seed < kCrashImagesPerPoint; ++seed) {
            SCOPED_TRACE("crash after call " + std::to_string(calls) + ", image seed " +
                         std::to_string(seed));
            const auto image = disk->crash_image_after(calls, seed);
            Opener reopener;
            auto db = reopener.open(FaultDisk::create(image));
            ASSERT_TRUE(db.has_value()) << db.error().debug();
            (reopener.progress.empty() ? loaded : repaired) += 1;

            auto verified = Database::verify_root_checksums(*db->pages());
            ASSERT_TRUE(verified.has_value() && *verified);
            const auto as_opened = allocator_dump(*db->pages());
            ASSERT_TRUE(Database::rebuild_allocators(*db->pages()).has_value());
            ASSERT_EQ(as_opened, allocator_dump(*db->pages()));

            const Tables found = read_all(*db, names);
            bool matches = false;
            for (std::size_t k = acked; k <= std::max(acked, started) && !matches; ++k) {
                matches = history[k].tables == found;
            }
            ASSERT_TRUE(matches) << "not the state of any commit from " << acked << " to " << started;
        }
    }
    EXPECT_GT(repaired, 0u);
    EXPECT_GT(loaded, 0u);
}

}  // namespace
}  // namespace tarvek::engine::test
