#pragma once

// Small whole-file operations used by the daemon's own files (pid file,
// lifecycle log).

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace tarvek::platform {

// Creates `path` and every missing parent; an existing directory is fine.
std::expected<void, IoError> create_dir_all(const std::string& path);

// Creates or truncates `path` and writes `data` with one write.
std::expected<void, IoError> write_file(const std::string& path, std::string_view data);

// Opens `path` for appending (creating it when missing, shared with every
// other reader and writer) and writes `data` with one append, so that
// records from several processes never interleave.
std::expected<void, IoError> append_file(const std::string& path, std::string_view data);

// Reads the whole of `path` (a regular file; at most `limit` bytes).
std::expected<std::string, IoError> read_file(const std::string& path, std::size_t limit = 1 << 20);

// Removes the file at `path`.
std::expected<void, IoError> remove_file(const std::string& path);

// Whether `path` exists (following links) and its metadata can be read.
bool path_metadata_ok(const std::string& path) noexcept;

}  // namespace tarvek::platform

namespace tarvek::platform {

// Hands the contents of the regular file at `path` to `sink` piece by piece
// (never the whole file at once). A FIFO or device at the path is refused
// instead of being read.
std::expected<void, IoError> read_file_chunks(const std::string& path,
                                              const std::function<void(std::span<const std::uint8_t>)>& sink);

}  // namespace tarvek::platform
