#pragma once

// The storage backend over an open database file. It holds an exclusive lock
// on the whole file from creation until close(), so neither another process
// nor a second open in this process can use the file meanwhile. On file
// systems that cannot lock, it works unlocked.

#include <expected>

#include "engine/page_store/storage_backend.hpp"
#include "engine/vocabulary/error.hpp"
#include "platform/file.hpp"

namespace tarvek::engine {

class FileBackend final : public StorageBackend {
public:
    // Takes the file and its lock at once, without waiting. A lock held
    // elsewhere gives DatabaseAlreadyOpen; any other lock failure gives
    // Storage(Io). On failure the file is closed before returning.
    static std::expected<FileBackend, DatabaseError> create(platform::File file);

    FileBackend(FileBackend&&) noexcept = default;
    FileBackend& operator=(FileBackend&&) noexcept = default;

    bool lock_supported() const noexcept { return lock_supported_; }

    // FileBackend { lock_supported: true, file: File { fd: 3 } }
    std::string debug() const override;
    std::expected<std::uint64_t, IoError> len() override;
    std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::expected<void, IoError> set_len(std::uint64_t len) override;
    std::expected<void, IoError> sync_data() override;
    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::expected<void, IoError> write_vectored(std::uint64_t offset,
                                                std::span<const std::span<const std::uint8_t>> parts) override;
    // Releases the lock (when one was taken). The handle stays open until the
    // backend is destroyed.
    std::expected<void, IoError> close() override;

private:
    FileBackend(bool lock_supported, platform::File file) noexcept
        : lock_supported_(lock_supported), file_(std::move(file)) {}

    bool lock_supported_;
    platform::File file_;
};

}  // namespace tarvek::engine
