/*
 * Exercises CachedFile, which sits between page users and a storage backend with a read cache of
 * clean pages and a write buffer of dirty runs, both sized from one cache budget. Each Fixture
 * wraps a FaultDisk seeded with a patterned image, so tests can count backend calls by kind,
 * inject failures and inspect the bytes that reached storage. A write hands out a checked-out page
 * that goes back into the write buffer when it is destroyed. The tests depend on that order:
 * stamp, release, then read, flush or cancel. Later tests cover early writes under small budgets,
 * sticky I/O failure, close, fatal protocol breaches and concurrent readers.
 */
#include "engine/page_store/cached_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <random>
#include <thread>

#include "base/fatal.hpp"
#include "engine/page_store/page_manager_sizing.hpp"
#include "support/engine/fault_backend.hpp"
#include "support/engine/forwarding_backend.hpp"

namespace tarvek::engine {
namespace {

using test::BackendCall;
using test::BackendOp;
using test::FailMode;
using test::FaultDisk;

// Page size for every offset and length below; the death test's expected message 8192 != 4096 is 2
// * P against P.
constexpr std::uint64_t P = 4096;

// A file of `pages` pages, each filled with its page number + 1.
std::vector<std::uint8_t> patterned_file(std::size_t pages) {
    std::vector<std::uint8_t> file(pages * P);
    // Page i holds i + 1 in every byte, so a Clean read of page 2 yields 3, and no page of the
    // pattern holds 0.
    for (std::size_t i = 0; i < pages; ++i) std::fill_n(file.begin() + i * P, P, static_cast<std::uint8_t>(i + 1));
    return file;
}

// disk is declared before file, so it is built first and the CachedFile can take its backend in
// the initializer list; the file is also destroyed before the disk.
struct Fixture {
    explicit Fixture(std::uint64_t cache_size, std::size_t pages = 32)
        : disk(FaultDisk::create(patterned_file(pages))), file(disk->backend(), P, cache_size) {}

    // Checks out a run, stamps its first byte and puts it back.
    void dirty(std::uint64_t offset, std::uint8_t stamp, bool overwrite = true) {
        // The WritablePage lives only for this scope, and its destructor returns the run to the
        // write buffer, which is what makes the stamp visible to later reads and flushes. With
        // overwrite false the run needs its stored bytes.
        auto page = file.write(offset, P, overwrite);
        ASSERT_TRUE(page.has_value()) << page.error().display();
        page->memory_mut()[0] = stamp;
    }
    // Offsets of backend Write calls in the order the disk received them, failed ones included;
    // the budget test compares this list exactly.
    std::vector<std::uint64_t> written_offsets() const {
        std::vector<std::uint64_t> out;
        for (const BackendCall& c : disk->calls()) {
            if (c.op == BackendOp::Write) out.push_back(c.offset);
        }
        return out;
    }

    std::shared_ptr<FaultDisk> disk;
    CachedFile file;
};

TEST(CachedFile, ReadsSeeDirtyBytesUnlessClean) {
    Fixture f(DEFAULT_CACHE_SIZE);
    f.dirty(2 * P, 0xEE, /*overwrite=*/false);
    EXPECT_EQ(f.file.read(2 * P, P, ReadHint::MaybeDirty)->bytes()[0], 0xEE);
    // A Clean read ignores the buffered run and returns the stored pattern, 3 for page 2.
    EXPECT_EQ(f.file.read(2 * P, P, ReadHint::Clean)->bytes()[0], 3);
    EXPECT_EQ(f.file.read(2 * P, P, ReadHint::Clean)->bytes()[1], 3);

    // Flushing writes the run and empties the buffer; the next Clean read of page 2 is then served
    // from the read cache without a backend Read.
    ASSERT_TRUE(f.file.flush_write_buffer().has_value());
    EXPECT_EQ(f.disk->image()[2 * P], 0xEE);
    EXPECT_EQ(f.file.write_buffer_bytes(), 0u);
    // The flushed run replaced the stale clean copy in the read cache.
    const auto reads = f.disk->count(BackendOp::Read);
    EXPECT_EQ(f.file.read(2 * P, P, ReadHint::Clean)->bytes()[0], 0xEE);
    EXPECT_EQ(f.disk->count(BackendOp::Read), reads);
}

TEST(CachedFile, CheckOutMovesReadCacheCopyAndOverwriteStartsZeroed) {
    Fixture f(DEFAULT_CACHE_SIZE);
    // Caches page 1 (pattern 2) so the following check-out can take it from the read cache.
    ASSERT_TRUE(f.file.read(P, P, ReadHint::Clean).has_value());
    EXPECT_EQ(f.file.read_cache_bytes(), P);
    const auto reads = f.disk->count(BackendOp::Read);
    {
        auto page = f.file.write(P, P, /*overwrite=*/true);
        ASSERT_TRUE(page.has_value());
        // Overwrite does not zero a run already in the read cache: the copy moves into the write
        // buffer whole, so the read cache drops to 0 and the buffer grows by P.
        EXPECT_EQ(page->memory()[0], 2);  // the cached bytes, not zeros
        EXPECT_EQ(f.file.read_cache_bytes(), 0u);
        EXPECT_EQ(f.file.write_buffer_bytes(), P);
    }
    {
        // Page 5 was never cached, so with overwrite the run starts as zeros and no storage read
        // is issued, as the unchanged Read count confirms.
        auto page = f.file.write(5 * P, P, /*overwrite=*/true);
        ASSERT_TRUE(page.has_value());
        EXPECT_TRUE(std::all_of(page->memory().begin(), page->memory().end(), [](auto b) { return b == 0; }));
    }
    EXPECT_EQ(f.disk->count(BackendOp::Read), reads);
    // Checking out again hands back the same bytes without another buffer.
    f.dirty(5 * P, 9);
    f.dirty(5 * P, 10);
    EXPECT_EQ(f.file.write_buffer_bytes(), 2 * P);
    EXPECT_EQ(f.file.read(5 * P, P, ReadHint::MaybeDirty)->bytes()[0], 10);

    // Cancelling drops page 5's pending run, so a MaybeDirty read falls back to storage and
    // returns the pattern 6, while page 1 stays buffered.
    f.file.cancel_pending_write(5 * P);
    EXPECT_EQ(f.file.write_buffer_bytes(), P);
    EXPECT_EQ(f.file.read(5 * P, P, ReadHint::MaybeDirty)->bytes()[0], 6);
    // Page 1's copy left the read cache at check-out, so evicting page 5 leaves the cache empty.
    f.file.evict_cached_page(5 * P, P);
    EXPECT_EQ(f.file.read_cache_bytes(), 0u);
}

// Early writes of dirty runs when the write buffer passes half the budget,
// and read-cache eviction, for tiny budgets.
TEST(CachedFile, BudgetDecidesWhichRunsAreWrittenEarly) {
    // One budget per case: expected_writes lists the offsets written early while pages 0 to 3 are
    // checked out, expected_buffered what remains in the write buffer afterwards.
    struct Case {
        std::uint64_t cache_size;
        std::vector<std::uint64_t> expected_writes;  // offsets written while checking out 0, P, 2P, 3P
        std::uint64_t expected_buffered;
    };
    // With a 4P budget the mark is 2P, so pages 0 and 1 are written and 2 and 3 stay buffered;
    // with 8P all four fit. Budgets of 3P or less write every page but the last, which stays
    // because no later check-out follows it.
    const Case cases[] = {
        {0, {0, P, 2 * P}, P},
        {P, {0, P, 2 * P}, P},
        {3 * P, {0, P, 2 * P}, P},
        {4 * P, {0, P}, 2 * P},
        {8 * P, {}, 4 * P},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache_size);
        Fixture f(c.cache_size);
        for (std::uint64_t i = 0; i < 4; ++i) f.dirty(i * P, static_cast<std::uint8_t>(0xA0 + i));
        EXPECT_EQ(f.written_offsets(), c.expected_writes);
        EXPECT_EQ(f.file.write_buffer_bytes(), c.expected_buffered);
        EXPECT_EQ(f.disk->count(BackendOp::SyncData), 0u);
        // Written early or still buffered, every run reads back its bytes.
        for (std::uint64_t i = 0; i < 4; ++i) {
            EXPECT_EQ(f.file.read(i * P, P, ReadHint::MaybeDirty)->bytes()[0], 0xA0 + i);
        }
    }
}

TEST(CachedFile, EarlyWritesSkipCheckedOutRuns) {
    // With the 3P budget the buffer passes 1.5 pages while page 0 is still checked out, so early
    // writes must choose among pages 1 to 4.
    Fixture f(3 * P);  // high-water mark 1.5 pages
    {
        auto held = f.file.write(0, P, true);
        ASSERT_TRUE(held.has_value());
        held->memory_mut()[0] = 0x77;
        for (std::uint64_t i = 1; i <= 4; ++i) f.dirty(i * P, static_cast<std::uint8_t>(i));
        const auto written = f.written_offsets();
        EXPECT_FALSE(written.empty());
        // Page 0 is never written early while held, although it was checked out first.
        EXPECT_EQ(std::count(written.begin(), written.end(), 0u), 0);
    }
    // The held run stayed buffered and got its bytes back on release.
    EXPECT_EQ(f.file.read(0, P, ReadHint::MaybeDirty)->bytes()[0], 0x77);
    // With nothing held, the flush writes page 0 carrying the stamp made while it was checked out.
    ASSERT_TRUE(f.file.flush_write_buffer().has_value());
    EXPECT_EQ(f.disk->image()[0], 0x77);
}

TEST(CachedFile, ReadCacheRespectsBudget) {
    {
        Fixture f(0);
        for (int round = 0; round < 2; ++round) {
            // With budget 0 nothing is cached: both rounds read page 3 from storage (byte 7 is the
            // pattern 4), for two backend Reads in all.
            EXPECT_EQ(f.file.read(3 * P, P, ReadHint::Clean)->bytes()[7], 4);
            EXPECT_EQ(f.file.read_cache_bytes(), 0u);
        }
        EXPECT_EQ(f.disk->count(BackendOp::Read), 2u);
    }
    {
        Fixture f(P);
        ASSERT_TRUE(f.file.read(0, P, ReadHint::Clean).has_value());
        ASSERT_TRUE(f.file.read(P, P, ReadHint::Clean).has_value());  // over budget: evicted at once
        EXPECT_EQ(f.file.read_cache_bytes(), P);
        // Page 0 is still cached because the newly read page was the one evicted, so this read
        // costs no third Read.
        ASSERT_TRUE(f.file.read(0, P, ReadHint::Clean).has_value());
        EXPECT_EQ(f.disk->count(BackendOp::Read), 2u);
    }
    {
        // A flush moves runs into the read cache only as far as the budget allows.
        Fixture f(0);
        f.dirty(0, 0x55);
        ASSERT_TRUE(f.file.flush_write_buffer().has_value());
        EXPECT_EQ(f.file.read_cache_bytes(), 0u);
        // The flushed bytes come back from storage through a single Read, the first one of this
        // fixture.
        EXPECT_EQ(f.file.read(0, P, ReadHint::Clean)->bytes()[0], 0x55);
        EXPECT_EQ(f.disk->count(BackendOp::Read), 1u);
    }
}

// Passes every call to a fault disk and notes each vectored write as its
// offset and the sizes of its parts.
class VectoredWriteLog final : public test::ForwardingBackend {
public:
    using Call = std::pair<std::uint64_t, std::vector<std::size_t>>;
    // log_ refers to the caller's vector, which must outlive this backend; the flush test keeps it
    // in the enclosing scope.
    VectoredWriteLog(std::unique_ptr<StorageBackend> inner, std::vector<Call>& log)
        : ForwardingBackend(std::move(inner)), log_(log) {}
    // Noted, then split into single writes so the fault disk records each.
    std::expected<void, IoError> write_vectored(std::uint64_t offset,
                                                std::span<const std::span<const std::uint8_t>> parts) override {
        // Each call gets its own entry, holding the part sizes in order.
        Call& call = log_.emplace_back(offset, std::vector<std::size_t>{});
        for (const auto part : parts) call.second.push_back(part.size());
        return StorageBackend::write_vectored(offset, parts);
    }

private:
    std::vector<Call>& log_;
};

TEST(CachedFile, FlushWritesEachStretchOfAdjacentRunsInOneCall) {
    auto disk = FaultDisk::create(patterned_file(32));
    std::vector<VectoredWriteLog::Call> log;
    CachedFile file(std::make_unique<VectoredWriteLog>(disk->backend(), log), P, DEFAULT_CACHE_SIZE);
    // Checked out out of order; runs of two pages sit next to one-page runs.
    for (const auto& [offset, len] : std::vector<std::pair<std::uint64_t, std::size_t>>{
             {8 * P, P}, {3 * P, P}, {20 * P, 2 * P}, {4 * P, 2 * P}, {6 * P, P}, {22 * P, P}, {10 * P, P}}) {
        // Each run is filled with 0xA0 plus its first page number, so both pages of the run at 4P
        // hold 0xA4 and both pages at 20P hold 0xB4.
        auto page = file.write(offset, len, /*overwrite=*/true);
        ASSERT_TRUE(page.has_value());
        std::fill(page->memory_mut().begin(), page->memory_mut().end(), static_cast<std::uint8_t>(0xA0 + offset / P));
    }
    ASSERT_TRUE(file.flush_write_buffer().has_value());

    // Runs are sorted by offset and merged where one ends at the next's start: 3P, 4P to 5P and 6P
    // form one call of parts P, 2P, P. Pages 7 and 9 are gaps, so 8P and 10P go alone, and 20P
    // with 22P form the last call.
    const std::vector<VectoredWriteLog::Call> expected{
        {3 * P, {P, 2 * P, P}}, {8 * P, {P}}, {10 * P, {P}}, {20 * P, {2 * P, P}}};
    EXPECT_EQ(log, expected);
    // Each page holds its run's stamp; page 7, never checked out, its pattern.
    const auto image = disk->image();
    for (const auto& [page, want] : std::vector<std::pair<std::uint64_t, std::uint8_t>>{
             {3, 0xA3}, {4, 0xA4}, {5, 0xA4}, {6, 0xA6}, {7, 8}, {8, 0xA8}, {10, 0xAA}, {20, 0xB4}, {21, 0xB4},
             {22, 0xB6}}) {
        // Both the first and the last byte of each page are checked, so a part written at the
        // wrong length or offset would show.
        EXPECT_EQ(image[page * P], want) << "page " << page;
        EXPECT_EQ(image[page * P + P - 1], want) << "page " << page;
    }
}

TEST(CachedFile, FailuresAreSticky) {
    Fixture f(DEFAULT_CACHE_SIZE);
    ASSERT_TRUE(f.file.read(0, P, ReadHint::Clean).has_value());  // cached
    f.dirty(P, 1);
    f.dirty(2 * P, 2);
    // The first write goes through and the second fails, so the flush fails partway.
    f.disk->fail_nth(BackendOp::Write, 2);
    auto flushed = f.file.flush_write_buffer();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_TRUE(flushed.error().is<StorageError::Io>()) << flushed.error().debug();
    EXPECT_TRUE(f.file.io_failed());
    EXPECT_EQ(f.file.write_buffer_bytes(), 2 * P);  // the buffer stays as it was
    // From here on, calls that need storage must fail without reaching the disk, which the
    // unchanged call count checks below.
    const std::size_t calls = f.disk->call_count();

    // Every operation that touches storage now returns PreviousIo instead of a new Io error; write
    // with overwrite false counts as one because it must read the stored bytes.
    const StorageError previous{StorageError::PreviousIo{}};
    EXPECT_EQ(f.file.flush_write_buffer().error(), previous);
    EXPECT_EQ(f.file.read(9 * P, P, ReadHint::Clean).error(), previous);
    EXPECT_EQ(f.file.read_direct(0, 9).error(), previous);
    EXPECT_EQ(f.file.file_len().error(), previous);
    EXPECT_EQ(f.file.set_file_len(P).error(), previous);
    EXPECT_EQ(f.file.sync_data().error(), previous);
    EXPECT_EQ(f.file.write(9 * P, P, /*overwrite=*/false).error(), previous);
    EXPECT_EQ(f.file.write_buffer_bytes(), 2 * P);
    // Neither a write-buffer hit nor a fresh overwrite within the budget
    // needs storage, so both still work.
    EXPECT_EQ(f.file.read(P, P, ReadHint::MaybeDirty)->bytes()[0], 1);
    EXPECT_TRUE(f.file.write(10 * P, P, /*overwrite=*/true).has_value());
    EXPECT_EQ(f.disk->call_count(), calls);

    // close succeeds despite the failure and makes exactly one backend call, a Close, so the
    // buffered runs are not written.
    ASSERT_TRUE(f.file.close().has_value());
    EXPECT_EQ(f.disk->call_count(), calls + 1);
    EXPECT_EQ(f.disk->calls().back().op, BackendOp::Close);
    // After close, operations that need storage report DatabaseClosed rather than PreviousIo, yet
    // the buffered page 1 still reads back.
    const StorageError closed{StorageError::DatabaseClosed{}};
    EXPECT_EQ(f.file.read(9 * P, P, ReadHint::Clean).error(), closed);
    EXPECT_EQ(f.file.flush_and_sync().error(), closed);
    EXPECT_EQ(f.file.read(P, P, ReadHint::MaybeDirty)->bytes()[0], 1);
}

TEST(CachedFile, CachedReadsSurviveFailureAndClose) {
    Fixture f(DEFAULT_CACHE_SIZE);
    ASSERT_TRUE(f.file.read(4 * P, P, ReadHint::Clean).has_value());
    // Only the next backend Read fails; page 4 stays cached and serves its pattern 5 throughout.
    f.disk->fail_nth(BackendOp::Read, 1);
    EXPECT_TRUE(f.file.read(5 * P, P, ReadHint::Clean).error().is<StorageError::Io>());
    EXPECT_EQ(f.file.read(4 * P, P, ReadHint::Clean)->bytes()[0], 5);
    // An empty flush succeeds after the failure; the sync step then refuses.
    EXPECT_TRUE(f.file.flush_write_buffer().has_value());
    EXPECT_EQ(f.file.flush_and_sync().error(), StorageError(StorageError::PreviousIo{}));
    // close succeeds even after the failure; afterwards cached pages still read, while uncached
    // ones report DatabaseClosed.
    ASSERT_TRUE(f.file.close().has_value());
    EXPECT_EQ(f.file.read(4 * P, P, ReadHint::Clean)->bytes()[0], 5);
    EXPECT_EQ(f.file.read(5 * P, P, ReadHint::Clean).error(), StorageError(StorageError::DatabaseClosed{}));
}

TEST(CachedFile, FailedEarlyWriteKeepsTheRun) {
    Fixture f(2 * P);  // high-water mark one page
    f.dirty(0, 0x11);
    // Checking out page 1 pushes the buffer past the mark, so page 0 is written early; failing
    // that write makes the check-out itself return Io.
    f.disk->fail_nth(BackendOp::Write, 1);
    EXPECT_TRUE(f.file.write(P, P, true).error().is<StorageError::Io>());
    // Page 0's run is kept and page 1 was never added, so the buffer holds one page that still
    // carries the stamp.
    EXPECT_EQ(f.file.write_buffer_bytes(), P);
    EXPECT_EQ(f.file.read(0, P, ReadHint::MaybeDirty)->bytes()[0], 0x11);
}

TEST(CachedFile, PageReleasedAfterTheFileIsGone) {
    std::optional<WritablePage> page;
    {
        Fixture f(DEFAULT_CACHE_SIZE);
        // The page is checked out, and the file is closed and destroyed while it is still held;
        // writing to and releasing the page afterwards must stay valid.
        page = std::move(*f.file.write(0, P, true));
        ASSERT_TRUE(f.file.close().has_value());
    }
    page->memory_mut()[0] = 1;
    page.reset();  // must not touch freed memory (checked by the sanitizer build)
}

// Fatal assertions of the check-out protocol.
void expect_fatal(const std::function<void(CachedFile&)>& action, const std::string& text) {
    // The action runs in a death-test child. A FatalAssertion becomes its text on stderr and exit
    // code 101, which EXPECT_EXIT matches with the text as a regular expression; finishing without
    // one exits 0 and fails the test.
    EXPECT_EXIT(
        {
            try {
                Fixture f(DEFAULT_CACHE_SIZE);
                action(f.file);
            } catch (const FatalAssertion& e) {
                fprintf(stderr, "%s\n", e.text().c_str());
                _Exit(101);
            }
            _Exit(0);
        },
        testing::ExitedWithCode(101), text);
}

TEST(CachedFileDeathTest, CheckOutProtocolBreachesAreFatal) {
    expect_fatal(
        [](CachedFile& file) {
            // held stays alive in each case, so the page is still checked out when the next call
            // runs.
            auto held = file.write(0, P, true);
            (void)file.read(0, P, ReadHint::MaybeDirty);
        },
        "checked out");
    expect_fatal(
        [](CachedFile& file) {
            auto held = file.write(0, P, true);
            (void)file.write(0, P, true);
        },
        "checked out");
    expect_fatal(
        [](CachedFile& file) {
            auto held = file.write(0, P, true);
            (void)file.flush_write_buffer();
        },
        "checked out");
    expect_fatal(
        [](CachedFile& file) {
            auto held = file.write(0, P, true);
            // Cancelling a checked-out run fails an is_some assertion; the pattern escapes its
            // dots and parentheses because it is a regex.
            file.cancel_pending_write(0);
        },
        "assertion failed: value\\.is_some\\(\\)");
    // Page 1 is cached at length P, so checking out 2P at the same offset trips the consistency
    // check, 8192 against 4096 at offset 4096.
    expect_fatal(
        [](CachedFile& file) {
            (void)file.read(P, P, ReadHint::Clean);
            (void)file.write(P, 2 * P, false);
        },
        "cache inconsistency 8192 != 4096 for offset 4096");
    // Offset 100 is not a multiple of P and fails an equality assertion.
    expect_fatal([](CachedFile& file) { (void)file.write(100, P, true); }, "left == right");
}

// Readers hammer clean pages while the writer checks out, changes and flushes
// other pages, under a budget small enough to evict constantly.
TEST(CachedFile, ConcurrentReadersAndWriter) {
    constexpr std::size_t kPages = 64;
    constexpr std::size_t kReaderPages = 32;  // pages [0, 32) are only read
    // A 12-page budget against 64 pages keeps the read cache evicting and the write buffer writing
    // early.
    Fixture f(12 * P, kPages);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // Readers touch only pages 0 to 31, which the writer never changes, so an error or a last
        // byte other than page + 1 counts as bad.
        readers.emplace_back([&, t] {
            // Fixed seeds make each thread's page sequence repeat between runs; the interleaving
            // still varies.
            std::mt19937_64 rng(1000 + t);
            while (!stop.load(std::memory_order_relaxed)) {
                const std::uint64_t page = rng() % kReaderPages;
                auto got = f.file.read(page * P, P, ReadHint::Clean);
                if (!got || got->bytes()[P - 1] != page + 1) bad.fetch_add(1);
            }
        });
    }
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> expected(kPages, 0);
    for (int round = 0; round < 300; ++round) {
        for (int k = 0; k < 4; ++k) {
            // The writer stamps byte 0 of pages 32 to 63 and records the last stamp for each page.
            const std::uint64_t page = kReaderPages + rng() % (kPages - kReaderPages);
            const auto stamp = static_cast<std::uint8_t>(rng());
            auto w = f.file.write(page * P, P, false);
            ASSERT_TRUE(w.has_value());
            w->memory_mut()[0] = stamp;
            expected[page] = stamp;
        }
        // Each round of four check-outs ends with a flush while no page is held, as the protocol
        // requires.
        ASSERT_TRUE(f.file.flush_write_buffer().has_value());
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    for (std::size_t page = kReaderPages; page < kPages; ++page) {
        // Pages holding 0 here, never written or last stamped 0, are skipped.
        if (expected[page] != 0) {
            EXPECT_EQ(f.file.read(page * P, P, ReadHint::Clean)->bytes()[0], expected[page]) << page;
        }
    }
    // The bound allows four pages beyond the 12-page budget, as many as there are reader threads.
    EXPECT_LE(f.file.read_cache_bytes(), 12 * P + 4 * P);
}

}  // namespace
}  // namespace tarvek::engine
