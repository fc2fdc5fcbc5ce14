#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "../../../fuzz/open_database_driver.hpp"
#include "db_test_support.hpp"
#include "support/engine/forwarding_backend.hpp"

namespace tarvek::engine::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDamagedFiles = 150;
#else
constexpr int kDamagedFiles = 500;
#endif

// A small database as the fuzz driver opens it, closed cleanly (its next open
// loads the saved allocator state) or left by a crash (its next open repairs).
std::vector<std::uint8_t> seed_file(bool clean_close, std::optional<std::uint64_t> region_size = std::nullopt) {
    auto disk = FaultDisk::create();
    Opener opener;
    opener.page_size = fuzz::kFuzzPageSize;
    opener.region_size = region_size;
    {
        auto db = opener.open(disk);
        EXPECT_TRUE(db.has_value());
        Rows rows;
        for (std::uint64_t k = 0; k < 40; ++k)
            rows[k] = std::string(1 + k * 3 % 50, static_cast<char>('a' + k % 26));
        EXPECT_TRUE(commit_rows(*db, {{"a", rows}, {"b", {{1, "x"}}}}).has_value());
        EXPECT_TRUE(commit_rows(*db, {{"a", {{3, "changed"}}}}).has_value());
        if (!clean_close) return disk->durable_image();
    }
    return disk->image();
}

// A new file as a creation cut short after its first header write (without
// the magic) left it; the open creates it afresh.
std::vector<std::uint8_t> interrupted_creation() {
    auto disk = FaultDisk::create();
    {
        Opener opener;
        opener.page_size = fuzz::kFuzzPageSize;
        EXPECT_TRUE(opener.open(disk).has_value());
    }
    const auto calls = disk->calls();
    std::size_t synced = 0;
    while (synced < calls.size() && calls[synced].op != BackendOp::SyncData) ++synced;
    return disk->crash_image_after(synced + 1, 0);
}

// The fuzz driver over a corpus of damaged files (bits flipped anywhere,
// header bytes overwritten, files cut short): every run ends in an open, a
// refusal or a fatal assertion, never in a crash or a sanitizer report.
TEST(DatabaseDamagedFile, EveryDamagedFileOpensOrIsRefused) {
    const std::vector<std::uint8_t> seeds[] = {seed_file(true), seed_file(false)};
    for (const auto& seed : seeds) {
        ASSERT_EQ(fuzz::open_database_bytes(seed), fuzz::OpenOutcome::Opened);
        ASSERT_EQ(fuzz::open_packed_database(fuzz::pack_file(seed)), fuzz::OpenOutcome::Opened);
    }
    ASSERT_EQ(fuzz::open_database_bytes(interrupted_creation()), fuzz::OpenOutcome::Opened);
    constexpr std::uint64_t kSeed = 4242;
    std::mt19937_64 rng(kSeed);
    int outcomes[3] = {};
    for (int n = 0; n < kDamagedFiles; ++n) {
        SCOPED_TRACE("damaged file " + std::to_string(n) + ", seed " + std::to_string(kSeed));
        std::vector<std::uint8_t> file = seeds[n % 2];
        for (std::uint64_t changes = 1 + rng() % 3; changes > 0; --changes) {
            switch (rng() % 4) {
                case 0:  // a bit anywhere
                    file[rng() % file.size()] ^= static_cast<std::uint8_t>(1u << rng() % 8);
                    break;
                case 1:  // a header or commit-slot byte
                    file[rng() % std::min<std::size_t>(file.size(), 512)] = static_cast<std::uint8_t>(rng());
                    break;
                case 2:  // a byte of a page in use
                    file[std::min<std::size_t>(file.size() - 1, 4096 + rng() % 16384)] ^= 0xFF;
                    break;
                default:  // cut short
                    file.resize(rng() % file.size() + 1);
                    break;
            }
        }
        const auto outcome = fuzz::open_database_bytes(file);
        outcomes[static_cast<int>(outcome)] += 1;
    }
    EXPECT_GT(outcomes[static_cast<int>(fuzz::OpenOutcome::Opened)], 0);
    EXPECT_GT(outcomes[static_cast<int>(fuzz::OpenOutcome::Refused)], 0);
}

// Writes seed files into $TARVEK_FUZZ_SEED_DIR for the open-database fuzzer's
// starting corpus (clean and crashed files, with the default layout and with
// regions of 64 pages), in the fuzzer's packed input form; skipped when
// the variable is not set.
TEST(DatabaseDamagedFile, WritesFuzzSeeds) {
    const char* dir = std::getenv("TARVEK_FUZZ_SEED_DIR");
    if (dir == nullptr) GTEST_SKIP() << "TARVEK_FUZZ_SEED_DIR is not set";
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    for (const bool small_regions : {false, true}) {
        for (const bool clean_close : {false, true}) {
            files.emplace_back(std::string(clean_close ? "clean-close" : "crashed") +
                                   (small_regions ? "-small-regions" : "") + ".qorm",
                               seed_file(clean_close, small_regions ? std::optional(64 * fuzz::kFuzzPageSize)
                                                                    : std::nullopt));
        }
    }
    files.emplace_back("interrupted-creation.qorm", interrupted_creation());
    for (const auto& [name, file] : files) {
        const std::vector<std::uint8_t> bytes = fuzz::pack_file(file);
        std::ofstream out(std::string(dir) + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << name;
    }
}

// Forwards to a disk; once armed, its next write meets a fatal assertion, as
// the closing commit does when it runs into a damaged page.
class FatalOnWrite final : public ForwardingBackend {
public:
    FatalOnWrite(std::unique_ptr<StorageBackend> inner, std::shared_ptr<bool> armed)
        : ForwardingBackend(std::move(inner)), armed_(std::move(armed)) {}
    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (*armed_) fatal("malformed leaf page: offset outside the page");
        return ForwardingBackend::write(offset, data);
    }
    std::expected<void, IoError> write_vectored(std::uint64_t offset,
                                                std::span<const std::span<const std::uint8_t>> parts) override {
        if (*armed_) fatal("malformed leaf page: offset outside the page");
        return ForwardingBackend::write_vectored(offset, parts);
    }

private:
    std::shared_ptr<bool> armed_;
};

// A fatal assertion in the closing commit ends the shutdown, not the process
// (a destructor cannot pass it on), and the next open finds the last commit.
TEST(DatabaseDamagedFile, FatalAssertionInTheClosingCommitEndsOnlyTheShutdown) {
    auto disk = FaultDisk::create();
    auto armed = std::make_shared<bool>(false);
    {
        DatabaseBuilder builder;
        builder.set_page_size(kDbPageSize).set_cache_size(64 * kDbPageSize);
        auto db = builder.open(std::make_unique<FatalOnWrite>(disk->backend(), armed));
        ASSERT_TRUE(db.has_value()) << db.error().debug();
        ASSERT_TRUE(commit_rows(*db, {{"a", {{1, "one"}, {2, "two"}}}}).has_value());
        *armed = true;
    }
    *armed = false;
    Opener opener;
    auto db = opener.open(disk);
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    EXPECT_EQ(read_rows(*db, "a"), (Rows{{1, "one"}, {2, "two"}}));
}

}  // namespace
}  // namespace tarvek::engine::test
