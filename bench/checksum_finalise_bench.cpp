// Checksum finalisation throughput: how fast a commit can hash the pages its
// write transaction wrote. The tree lives in the in-memory page store of the
// tree tests (a real write buffer, no file), and its pages stay uncommitted
// between runs, so every run checks out and hashes every page again: the
// work of finalising a transaction that rewrote the whole tree.
// Reported as bytes of pages finalised per second.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/support/engine/memory_pages.hpp"
#include "base/bytes.hpp"
#include "engine/tree_store/branch_reader.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/tree_checksums.hpp"

namespace tarvek::engine {
namespace {

constexpr TreeLayout kLayout = tree_layout_of<U64, ByteStr>();

// A tree of `keys` pairs with 48-byte values, written in one transaction.
struct NewTree {
    std::shared_ptr<test::MemoryPages> pages;
    std::optional<MutableTree> tree;

    NewTree(std::uint32_t page_size, std::uint64_t keys)
        : pages(std::make_shared<test::MemoryPages>(page_size)) {
        tree.emplace(std::nullopt, kLayout, pages, nullptr, std::make_shared<FreedPageList>(),
                     std::make_shared<PageTracker>(PageTracker::Track{}));
        const std::vector<std::uint8_t> value(48, 0x5A);
        std::array<std::uint8_t, 8> key{};
        for (std::uint64_t k = 0; k < keys; ++k) {
            store_u64(key.data(), k * 0x9E3779B97F4A7C15ULL);
            if (!tree->insert(key, value)) std::abort();
        }
    }

    std::uint64_t page_count() const {
        std::uint64_t count = 0;
        std::vector<PageNumber> stack{tree->root()->root};
        while (!stack.empty()) {
            auto page = pages->get_page(stack.back(), ReadHint::MaybeDirty);
            stack.pop_back();
            if (!page) std::abort();
            ++count;
            if (page->memory()[0] != NODE_BRANCH) continue;
            const BranchReader branch(page->memory(), kLayout.key_width());
            for (std::size_t i = 0; i <= branch.num_keys(); ++i) stack.push_back(*branch.child_page(i));
        }
        return count;
    }
};

void BM_FinaliseWholeTree(benchmark::State& state) {
    const auto page_size = static_cast<std::uint32_t>(state.range(0));
    NewTree t(page_size, static_cast<std::uint64_t>(state.range(1)));
    const std::uint64_t pages = t.page_count();
    for (auto _ : state) {
        auto root = finalize_checksums(*t.tree);
        if (!root) state.SkipWithError("finalisation failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * page_size));
    state.counters["pages"] = static_cast<double>(pages);
}

BENCHMARK(BM_FinaliseWholeTree)
    ->Args({4096, 50'000})
    ->Args({4096, 400'000})
    ->Args({16384, 400'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvek::engine
