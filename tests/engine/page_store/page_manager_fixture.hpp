#pragma once

// Helpers shared by the page manager's tests: a page manager over the
// fault-injecting disk, stand-in tree roots, and a look at the header bytes
// on disk.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/page_store/header.hpp"
#include "engine/page_store/page_manager.hpp"
#include "support/engine/fault_backend.hpp"

namespace tarvek::engine::test {

inline constexpr std::uint64_t kPageSize = 4096;
inline constexpr std::uint64_t kCacheSize = 1 << 24;
// A new file with 4096-byte pages: the header page and 257 data pages.
inline constexpr std::uint64_t kNewFileLen = 4096 + 257 * 4096;

inline std::expected<std::shared_ptr<PageManager>, DatabaseError> open_pm(
    const std::shared_ptr<FaultDisk>& disk, bool allow_create = true,
    std::optional<std::uint64_t> region_size = std::nullopt, bool fail_if_recovery_needed = false,
    std::uint64_t page_size = kPageSize) {
    return PageManager::open(disk->backend(), allow_create, page_size, region_size, kCacheSize,
                             fail_if_recovery_needed);
}

// Opens (creating when empty) and fails the test on an error.
inline std::shared_ptr<PageManager> must_open(const std::shared_ptr<FaultDisk>& disk,
                                              std::optional<std::uint64_t> region_size = std::nullopt) {
    auto pm = open_pm(disk, true, region_size);
    EXPECT_TRUE(pm.has_value()) << pm.error().debug();
    return pm ? *pm : nullptr;
}

// A stand-in tree root whose fields all carry `n`.
inline TreeHeader root(std::uint64_t n) {
    return TreeHeader{PageNumber{0, static_cast<std::uint32_t>(n % 200), 0}, PageChecksum{n, ~n}, n};
}

struct DiskHeader {
    DatabaseHeader header;
    RepairInfo repair;
    std::uint8_t flags = 0;
};

inline DiskHeader parse_header(const std::vector<std::uint8_t>& image) {
    EXPECT_GE(image.size(), DB_HEADER_SIZE);
    auto parsed = DatabaseHeader::from_bytes(image);
    EXPECT_TRUE(parsed.has_value());
    return DiskHeader{parsed->first, parsed->second, image[9]};
}

// Allocates a run and fills it with `fill`.
inline PageNumber allocate_filled(PageManager& pm, std::uint64_t size, std::uint8_t fill) {
    auto page = pm.allocate(size);
    EXPECT_TRUE(page.has_value()) << page.error().debug();
    if (!page) return PageNumber{};
    auto bytes = page->memory_mut();
    std::fill(bytes.begin(), bytes.end(), fill);
    return page->page_number();
}

}  // namespace tarvek::engine::test
