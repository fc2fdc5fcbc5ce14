/*
 * Wraps one owned StorageBackend and sends each of the eight overridden calls to it with the same
 * arguments, returning its value or IoError unchanged. A subclass overrides only the calls it
 * needs and inherits plain forwarding for the rest.
 */
#pragma once

// A storage backend that passes every call on to another one; a test
// overrides the calls it watches or changes.

#include <memory>
#include <string>
#include <utility>

#include "engine/page_store/storage_backend.hpp"

namespace tarvek::engine::test {

class ForwardingBackend : public StorageBackend {
public:
    // Takes sole ownership of the wrapped backend, which then lives exactly as long as this
    // wrapper.
    explicit ForwardingBackend(std::unique_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}

    std::string debug() const override { return inner_->debug(); }
    std::expected<std::uint64_t, IoError> len() override { return inner_->len(); }
    std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return inner_->read(offset, out);
    }
    std::expected<void, IoError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
    std::expected<void, IoError> sync_data() override { return inner_->sync_data(); }
    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        return inner_->write(offset, data);
    }
    std::expected<void, IoError> write_vectored(std::uint64_t offset,
                                                std::span<const std::span<const std::uint8_t>> parts) override {
        return inner_->write_vectored(offset, parts);
    }
    std::expected<void, IoError> close() override { return inner_->close(); }

private:
    // Every forwarding method goes through this one pointer, so an override that skips the call to
    // inner_ keeps the wrapped backend from seeing it.
    std::unique_ptr<StorageBackend> inner_;
};

}  // namespace tarvek::engine::test
