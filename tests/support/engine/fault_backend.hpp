#pragma once

// A storage backend in memory for engine tests. It records every call, can
// fail the Nth call of a chosen kind (once, or that call and every later one
// of its kind), and keeps the file's durable image (as of the last successful
// sync) apart from the writes and length changes made since. From that it
// produces the file a crash would leave, right now or just after any earlier
// call: unsynced changes dropped, applied in any subset and order, writes torn
// at 512-byte sectors, length changes applied or not, all chosen by a seed.
//
// Usage: auto disk = FaultDisk::create(); hand disk->backend() to the code
// under test and keep `disk` to steer and inspect it.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "engine/page_store/storage_backend.hpp"

namespace tarvek::engine::test {

enum class BackendOp : std::uint8_t { Len, Read, SetLen, SyncData, Write, Close };
std::string_view backend_op_name(BackendOp op) noexcept;

struct BackendCall {
    BackendOp op;
    std::uint64_t offset = 0;  // read, write: file offset; set_len: the new length
    std::uint64_t length = 0;  // read, write: byte count
    bool failed = false;

    bool operator==(const BackendCall&) const = default;
};

enum class FailMode : std::uint8_t {
    Once,    // only the chosen call fails
    Always,  // the chosen call and every later call of its kind fail
};

inline constexpr std::size_t CRASH_SECTOR_SIZE = 512;

class FaultDisk : public std::enable_shared_from_this<FaultDisk> {
public:
    static std::shared_ptr<FaultDisk> create(std::vector<std::uint8_t> initial = {});

    // A backend whose calls all go to this disk.
    std::unique_ptr<StorageBackend> backend();

    // Fails the `nth` (1-based, counted from now) call of `op` with `error`.
    void fail_nth(BackendOp op, std::uint64_t nth, FailMode mode = FailMode::Once,
                  std::optional<IoError> error = std::nullopt);
    void clear_failures();

    std::vector<BackendCall> calls() const;
    std::size_t count(BackendOp op) const;
    std::size_t call_count() const;

    // What a read sees now.
    std::vector<std::uint8_t> image() const;
    // The file as of the last successful sync.
    std::vector<std::uint8_t> durable_image() const;
    // Writes and length changes since the last successful sync.
    std::size_t pending_changes() const;

    // The file a crash at this moment could leave; `seed` picks the fate of
    // each unsynced change.
    std::vector<std::uint8_t> crash_image(std::uint64_t seed) const;
    // The same for a crash just after the first `calls` recorded calls.
    std::vector<std::uint8_t> crash_image_after(std::size_t calls, std::uint64_t seed) const;

    // Backend operations (what backend() forwards to).
    std::expected<std::uint64_t, IoError> len();
    std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out);
    std::expected<void, IoError> set_len(std::uint64_t len);
    std::expected<void, IoError> sync_data();
    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data);
    std::expected<void, IoError> close();

private:
    struct Failure {
        BackendOp op;
        std::uint64_t at;  // the op's call number that fails first
        FailMode mode;
        IoError error;
    };
    struct Change {
        enum class Kind : std::uint8_t { Write, SetLen, Sync } kind;
        std::size_t call_index;  // index in calls_
        std::uint64_t offset;    // write offset or new length
        std::vector<std::uint8_t> data;
    };

    explicit FaultDisk(std::vector<std::uint8_t> initial) : initial_(std::move(initial)), image_(initial_) {}
    // Records the call; returns the injected error, if any.
    std::optional<IoError> begin_call(BackendOp op, std::uint64_t offset, std::uint64_t length);
    enum class Replay : std::uint8_t { Live, Durable, Crash };
    std::vector<std::uint8_t> replay(std::size_t calls, Replay mode, std::uint64_t seed) const;

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> initial_;
    std::vector<std::uint8_t> image_;
    std::vector<BackendCall> calls_;
    std::vector<Change> changes_;
    std::vector<Failure> failures_;
    std::uint64_t op_counts_[6] = {};
};

}  // namespace tarvek::engine::test
