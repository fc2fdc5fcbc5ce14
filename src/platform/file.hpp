#pragma once

// An open database file: positioned reads and writes that never share a file
// cursor (so several threads may transfer at once), length changes, a data
// flush to stable storage, and an exclusive whole-file lock that fails at once
// instead of waiting.
//
// The lock belongs to this open handle: a second open of the same file, in
// this process or another, cannot take it while the first holds it, and the
// operating system drops it when the handle is closed. Handles are not
// inherited by child processes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/io_error.hpp"

namespace tarvek::platform {

enum class LockOutcome : std::uint8_t {
    Locked,         // the exclusive lock is held through this handle
    HeldElsewhere,  // another handle holds a lock on the file
    Unsupported,    // the file system cannot lock this file
};

class File {
public:
    // Opens an existing file for reading and writing, or creates it. After
    // creating a file, its directory entry is made durable.
    static std::expected<File, IoError> open_or_create(const std::string& path);
    // Opens an existing file for reading and writing.
    static std::expected<File, IoError> open_existing(const std::string& path);

    File() noexcept = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // The OS handle, for debug forms.
    int raw_handle() const noexcept { return handle_; }

    std::expected<std::uint64_t, IoError> len() const;
    // Fills `out` from `offset`; a file that ends first is an UnexpectedEof
    // error. An empty span makes no system call.
    std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // Writes all of `data` at `offset`. An empty span makes no system call.
    std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) const;
    // Writes the parts back to back from `offset`, as write_at of their
    // concatenation would, in as few system calls as the OS allows.
    std::expected<void, IoError> write_vectored_at(std::uint64_t offset,
                                                   std::span<const std::span<const std::uint8_t>> parts) const;
    std::expected<void, IoError> set_len(std::uint64_t len) const;
    // Makes the written data (and a changed length) durable.
    std::expected<void, IoError> sync_data() const;

    std::expected<LockOutcome, IoError> try_lock_exclusive() const;
    std::expected<void, IoError> unlock() const;

    // Closes the handle now (also done by the destructor).
    void close() noexcept;

private:
    explicit File(int handle) noexcept : handle_(handle) {}
    int handle_ = -1;
};

}  // namespace tarvek::platform
