// End-to-end: the cook requests of the real daemon binary, over its pipe, on
// the state database of its own cache directory.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "state/cook_key_codec.hpp"
#include "state/state_db.hpp"
#include "support/daemon_client.hpp"

namespace tarvek::test {
namespace {

using namespace std::chrono_literals;

// Every exchange may wait for several durable commits on a loaded machine.
constexpr auto TIMEOUT = 60s;

std::string filled(std::uint8_t fill) {
    return std::string(32, static_cast<char>(fill));
}

const std::string ORIGIN = "github.com/tarvek/app";

// The build configuration every request below shares.
template <class M>
void set_key(M& m, std::uint8_t recipe) {
    m.set_recipe_hash(filled(recipe));
    m.set_target_triple("x86_64-unknown-linux-gnu");
    m.set_profile("release");
    m.set_channel("stable");
    m.set_rustc_version("1.80.0");
}

// Each test gets a fresh daemon and cache directory from DaemonUnderTest. SetUp blocks until the
// pipe exists, and TearDown asks for a clean shutdown.
class CookEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon_.wait_for_pipe(TIMEOUT)); }

    void TearDown() override {
        talk(daemon_.pipe_path(), shutdown_frame(), TIMEOUT);
        const auto result = daemon_.process().wait(TIMEOUT);
        // A nonzero exit code here fails the test even when all of its own checks passed.
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }

    // The daemon's state database; committed_transaction_id and the tests that open or lock it
    // directly use this path.
    std::string db_path() const { return daemon_.cache_root() + "/state.qorm"; }
    // hit.artifact_path() in the first test is expected to sit in this directory.
    std::string cook_dir() const { return daemon_.cache_root() + "/cache/cook"; }

    // Sends a request; the daemon closes the pipe once it has done the work.
    std::optional<wire::WireResponse> send(const wire::WireRequest& request) {
        const auto reply = talk(daemon_.pipe_path(), request_frame(request), TIMEOUT);
        EXPECT_TRUE(reply.has_value());
        // An empty reply, meaning the daemon closed the pipe without a frame, becomes nullopt;
        // touch relies on this for requests that get no answer.
        if (!reply || reply->empty()) return std::nullopt;
        return decode_response_frame(*reply);
    }

    // By default the record carries ORIGIN and no branch; passing nullopt as origin leaves the
    // field unset.
    void record(std::uint8_t recipe, std::uint8_t sha, std::uint64_t size,
                std::optional<std::string> branch = std::nullopt,
                std::optional<std::string> origin = ORIGIN) {
        wire::WireRequest request;
        auto& r = *request.mutable_cook_record();
        set_key(r, recipe);
        r.set_sha256(filled(sha));
        r.set_size_bytes(size);
        if (origin) r.set_origin_url_normalized(*origin);
        r.set_cook_cmd_summary("tarvek cook --release");
        if (branch) r.set_branch_name(*branch);
        const auto response = send(request);
        ASSERT_TRUE(response.has_value());
        ASSERT_TRUE(response->has_cook_recorded()) << response->DebugString();
    }

    wire::WireResponse lookup(std::uint8_t recipe, std::optional<std::string> origin = ORIGIN,
                              std::vector<std::string> lineage = {}) {
        wire::WireRequest request;
        auto& l = *request.mutable_cook_lookup();
        set_key(l, recipe);
        if (origin) l.set_origin_url_normalized(*origin);
        for (auto& b : lineage) l.add_branch_lineage(b);
        auto response = send(request);
        EXPECT_TRUE(response.has_value());
        // A missing reply yields an empty response, so the callers' has_* assertions fail instead
        // of dereferencing nothing.
        return response.value_or(wire::WireResponse{});
    }

    void touch(std::uint8_t sha) {
        wire::WireRequest request;
        request.mutable_cook_touch()->set_sha256(filled(sha));
        EXPECT_EQ(send(request), std::nullopt);  // no answer
    }

    // Reads the cook figures from a Status reply; on failure it returns zeroed stats after
    // recording the failure.
    wire::WireCookStats cook_stats() {
        const auto reply = talk(daemon_.pipe_path(), status_frame(), TIMEOUT);
        EXPECT_TRUE(reply.has_value());
        const auto response = reply ? decode_response_frame(*reply) : std::nullopt;
        EXPECT_TRUE(response && response->has_status());
        return response ? response->status().cook_stats() : wire::WireCookStats{};
    }

    // The transaction id of the file's primary commit slot: the difference
    // across a request counts its commits.
    std::uint64_t committed_transaction_id() const {
        std::ifstream file(db_path(), std::ios::binary);
        // 320 bytes cover both slots: the higher offset, 192, plus 104 plus the 8-byte value ends
        // at 304.
        std::array<char, 320> header{};
        file.read(header.data(), header.size());
        EXPECT_TRUE(file.good());
        // Bit 0 of header byte 9 selects which of the two slot offsets is read.
        const std::size_t slot = (static_cast<std::uint8_t>(header[9]) & 1) ? 192 : 64;
        return load_u64(reinterpret_cast<const std::uint8_t*>(header.data()) + slot + 104);
    }

    DaemonUnderTest daemon_;
};

TEST_F(CookEndToEnd, RecordThenLookupIsAnExactHitCountedInStatus) {
    record(0x11, 0xab, 4096, "main");
    const auto response = lookup(0x11);
    ASSERT_TRUE(response.has_cook_hit()) << response.DebugString();
    const auto& hit = response.cook_hit();
    EXPECT_TRUE(hit.exact());
    EXPECT_EQ(hit.matched_recipe_hash(), filled(0x11));
    EXPECT_EQ(hit.sha256(), filled(0xab));
    EXPECT_EQ(hit.size_bytes(), 4096u);
    EXPECT_EQ(hit.origin_url_normalized(), ORIGIN);
    EXPECT_EQ(hit.branch_name(), "main");
    std::string name;
    // Builds the lowercase hex of the 32 bytes of 0xab (64 characters), which the daemon uses as
    // the artifact file name.
    for (int i = 0; i < 32; ++i) name += "ab";
    EXPECT_EQ(hit.artifact_path(), cook_dir() + "/" + name + ".tar.zst");

    const auto stats = cook_stats();
    EXPECT_EQ(stats.entries(), 1u);
    EXPECT_EQ(stats.total_bytes(), 4096u);
    // The single exact lookup above is the one hit counted.
    EXPECT_EQ(stats.hits(), 1u);
}

TEST_F(CookEndToEnd, AMissWithAnOriginFallsBackByLineageElseOffersRecentRecipes) {
    record(0x01, 0xa1, 1, "main");
    record(0x02, 0xa2, 2);  // no branch, used later
    record(0x03, 0xa3, 3, "release");
    // 0x04 is on "main" but under another origin, so it must never match a lookup for ORIGIN.
    record(0x04, 0xa4, 4, "main", "github.com/someone/else");

    // 0x09 was never recorded. "feature" has no row yet, so the fallback goes to "main", where
    // only 0x01 shares the origin.
    auto response = lookup(0x09, ORIGIN, {"feature", "main"});
    ASSERT_TRUE(response.has_cook_hit()) << response.DebugString();
    EXPECT_FALSE(response.cook_hit().exact());
    EXPECT_EQ(response.cook_hit().matched_recipe_hash(), filled(0x01));
    EXPECT_EQ(response.cook_hit().sha256(), filled(0xa1));

    record(0x05, 0xa5, 5, "feature");
    // Now that 0x05 is on "feature", the earlier entry in the lineage wins over "main".
    response = lookup(0x09, ORIGIN, {"feature", "main"});
    ASSERT_TRUE(response.has_cook_hit());
    EXPECT_EQ(response.cook_hit().matched_recipe_hash(), filled(0x05));
    // The fallback hit is counted, making two hits.
    EXPECT_EQ(cook_stats().hits(), 2u);

    // Without an origin: no fallback and no candidates.
    response = lookup(0x09, std::nullopt, {"feature", "main"});
    ASSERT_TRUE(response.has_cook_candidates()) << response.DebugString();
    EXPECT_EQ(response.cook_candidates().recipe_hashes_size(), 0);
    // A lookup without an origin adds no hit.
    EXPECT_EQ(cook_stats().hits(), 2u);
}

TEST_F(CookEndToEnd, WithoutAFallbackAtMostEightRecentRecipesMostRecentFirst) {
    // Ten recipes on a branch outside the lookup's lineage, recorded at
    // distinct milliseconds, in descending key order so that time and key
    // order disagree.
    for (std::uint8_t recipe = 10; recipe >= 1; --recipe) {
        record(recipe, recipe, 1, "release");
        // The 3 ms sleeps give each record its own millisecond, so the order by recency is
        // unambiguous.
        std::this_thread::sleep_for(3ms);
    }
    const auto response = lookup(0x20, ORIGIN, {"main"});
    ASSERT_TRUE(response.has_cook_candidates()) << response.DebugString();
    std::vector<std::string> expected;
    // Recipe 1 was recorded last, so the eight most recent are 1 through 8; 9 and 10 fall off.
    for (std::uint8_t recipe = 1; recipe <= 8; ++recipe) expected.push_back(filled(recipe));
    EXPECT_EQ(std::vector<std::string>(response.cook_candidates().recipe_hashes().begin(),
                                       response.cook_candidates().recipe_hashes().end()),
              expected);
}

TEST_F(CookEndToEnd, TouchRefreshesEveryRowOfTheDigestInOneCommitAndWritesNothingForAnUnknownOne) {
    record(0x01, 0xaa, 1, "release");
    record(0x02, 0xbb, 1, "release");
    record(0x03, 0xaa, 1, "release");
    std::this_thread::sleep_for(3ms);
    record(0x04, 0xcc, 1, "release");  // the most recent
    std::this_thread::sleep_for(3ms);

    // Commits of a request that only reads (Status reads the cook totals) and
    // of one with a single write (a record).
    std::uint64_t before = committed_transaction_id();
    cook_stats();
    const std::uint64_t read_only = committed_transaction_id() - before;
    before = committed_transaction_id();
    // Uses another origin so this row stays out of the candidate list checked at the end.
    record(0x05, 0xdd, 1, "release", "github.com/someone/else");
    const std::uint64_t one_write = committed_transaction_id() - before;
    ASSERT_GT(one_write, read_only);

    before = committed_transaction_id();
    touch(0xee);
    // A touch of an unknown digest commits no more than a read-only request.
    EXPECT_EQ(committed_transaction_id() - before, read_only);

    before = committed_transaction_id();
    touch(0xaa);
    // Two rows share 0xaa, yet the touch costs the same commits as one write, so both rows are
    // refreshed in one commit.
    EXPECT_EQ(committed_transaction_id() - before, one_write);

    // Both rows of 0xaa are now the most recently used, in key order.
    const auto response = lookup(0x20, ORIGIN, {"main"});
    ASSERT_TRUE(response.has_cook_candidates()) << response.DebugString();
    const auto& hashes = response.cook_candidates().recipe_hashes();
    // Four candidates, because 0x05 belongs to the other origin.
    ASSERT_EQ(hashes.size(), 4);
    EXPECT_EQ(hashes[0], filled(0x01));
    EXPECT_EQ(hashes[1], filled(0x03));
    EXPECT_EQ(hashes[2], filled(0x04));
    EXPECT_EQ(hashes[3], filled(0x02));
}

TEST_F(CookEndToEnd, StatusCountsSkipABadRow) {
    record(0x01, 0xa1, 100);
    record(0x02, 0xa2, 23);
    {
        // Between requests the daemon holds nothing open.
        auto db = open_cook_index_db(db_path());
        ASSERT_TRUE(db.has_value()) << db.error().display();
        auto write = db->begin_write();
        ASSERT_TRUE(write.has_value());
        {
            auto table = open_table(*write, COOK_INDEX_V2);
            ASSERT_TRUE(table.has_value());
            // A value holding only the header bytes of a 32-byte field with no payload, stored
            // under the key of a default CookKey.
            const std::vector<std::uint8_t> untagged{0x0a, 0x20};
            ASSERT_TRUE(table->insert(encode_cook_key(CookKey{}), untagged).has_value());
        }
        // The inner scope closes the table before the write is moved into commit.
        ASSERT_TRUE(commit(std::move(*write)));
    }
    const auto stats = cook_stats();
    EXPECT_EQ(stats.entries(), 2u);
    // The bad row is skipped: 100 + 23 = 123, with two entries.
    EXPECT_EQ(stats.total_bytes(), 123u);
}

TEST_F(CookEndToEnd, ALockedDatabaseFailsTheLookupWithTheEngineText) {
    record(0x01, 0xa1, 100);
    ASSERT_TRUE(lookup(0x01).has_cook_hit());
    {
        // While this lock is held, the daemon cannot open the database.
        ExternalFileLock held(db_path());
        const auto response = lookup(0x01);
        ASSERT_TRUE(response.has_error()) << response.DebugString();
        EXPECT_EQ(
            response.error(),
            "cook_index lookup failed: qorm database error: Database already open. Cannot acquire lock.");
        // Status still answers, with the cook figures at zero but the true hits.
        const auto stats = cook_stats();
        EXPECT_EQ(stats.entries(), 0u);
        EXPECT_EQ(stats.total_bytes(), 0u);
        // The hit from the earlier successful lookup is still reported while the database is
        // unreadable.
        EXPECT_EQ(stats.hits(), 1u);
    }
    // Once the lock is released, lookups succeed again.
    EXPECT_TRUE(lookup(0x01).has_cook_hit());
}

}  // namespace
}  // namespace tarvek::test
