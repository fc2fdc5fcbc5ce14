#pragma once

// A storage backend that passes every call to another one and counts the
// calls that cost the most on a real disk: data syncs and length changes.

#include <atomic>
#include <memory>

#include "engine/page_store/storage_backend.hpp"

namespace tarvek::bench {

struct BackendCounts {
    std::atomic<std::uint64_t> syncs{0};
    std::atomic<std::uint64_t> set_lens{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> bytes_written{0};
};

class CountingBackend final : public engine::StorageBackend {
public:
    // `counts` outlives the backend (the engine may hold it after the
    // database handle is gone).
    CountingBackend(std::unique_ptr<engine::StorageBackend> inner, std::shared_ptr<BackendCounts> counts)
        : inner_(std::move(inner)), counts_(std::move(counts)) {}

    std::string debug() const override { return "CountingBackend { inner: " + inner_->debug() + " }"; }
    std::expected<std::uint64_t, IoError> len() override { return inner_->len(); }
    std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return inner_->read(offset, out);
    }
    std::expected<void, IoError> set_len(std::uint64_t len) override {
        counts_->set_lens.fetch_add(1, std::memory_order_relaxed);
        return inner_->set_len(len);
    }
    std::expected<void, IoError> sync_data() override {
        counts_->syncs.fetch_add(1, std::memory_order_relaxed);
        return inner_->sync_data();
    }
    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        counts_->writes.fetch_add(1, std::memory_order_relaxed);
        counts_->bytes_written.fetch_add(data.size(), std::memory_order_relaxed);
        return inner_->write(offset, data);
    }
    std::expected<void, IoError> write_vectored(std::uint64_t offset,
                                                std::span<const std::span<const std::uint8_t>> parts) override {
        counts_->writes.fetch_add(1, std::memory_order_relaxed);
        for (const auto& part : parts) counts_->bytes_written.fetch_add(part.size(), std::memory_order_relaxed);
        return inner_->write_vectored(offset, parts);
    }
    std::expected<void, IoError> close() override { return inner_->close(); }

private:
    std::unique_ptr<engine::StorageBackend> inner_;
    std::shared_ptr<BackendCounts> counts_;
};

}  // namespace tarvek::bench
