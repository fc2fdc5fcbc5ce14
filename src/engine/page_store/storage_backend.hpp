#pragma once

// The one storage object below the page cache: byte-addressed reads and
// writes on a single file. Implementations allow calls from several threads at
// once (readers and the writer run concurrently). Destroying a backend
// releases the file.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/io_error.hpp"

namespace tarvek::engine {

class StorageBackend {
public:
    virtual ~StorageBackend() = default;

    virtual std::string debug() const = 0;
    virtual std::expected<std::uint64_t, IoError> len() = 0;
    // On success the whole span holds the file bytes starting at `offset`.
    virtual std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // Cuts or extends the file to exactly `len` bytes.
    virtual std::expected<void, IoError> set_len(std::uint64_t len) = 0;
    // Everything written so far is on stable storage.
    virtual std::expected<void, IoError> sync_data() = 0;
    virtual std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
    // Writes the parts back to back from `offset`. This default makes one
    // write() per part, in order, stopping at the first failure; a backend
    // that can hand the OS several buffers at once overrides it.
    virtual std::expected<void, IoError> write_vectored(std::uint64_t offset,
                                                        std::span<const std::span<const std::uint8_t>> parts) {
        for (const auto part : parts) {
            if (auto written = write(offset, part); !written) return written;
            offset += part.size();
        }
        return {};
    }
    // Releases what the backend holds on the file; the object lives on.
    virtual std::expected<void, IoError> close() = 0;
};

}  // namespace tarvek::engine
