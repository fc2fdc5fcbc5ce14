/*
 * Implements FaultDisk, an in-memory file whose every operation runs under one mutex. Each call is
 * numbered per kind and recorded, checked against the injected failures, then applied to the live
 * image and appended to a change log. Writes and length changes reach image_ at once, so reads see
 * them, while the log keeps each write's bytes and marks each successful sync. durable_image and
 * the crash images are rebuilt from initial_ by replaying that log up to a call index: they apply
 * only what a sync covered, and for a crash they give the rest a seeded random fate.
 * ForwardingBackend is the StorageBackend handed to code under test, and it only forwards.
 */
#include "support/engine/fault_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <random>

namespace tarvek::engine::test {

namespace {

// Holds the disk by shared_ptr, so the disk outlives a test that drops its own pointer while the
// code under test still has the backend.
class ForwardingBackend final : public StorageBackend {
public:
    explicit ForwardingBackend(std::shared_ptr<FaultDisk> disk) : disk_(std::move(disk)) {}
    std::string debug() const override { return "FaultBackend"; }
    std::expected<std::uint64_t, IoError> len() override { return disk_->len(); }
    std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return disk_->read(offset, out);
    }
    std::expected<void, IoError> set_len(std::uint64_t len) override { return disk_->set_len(len); }
    std::expected<void, IoError> sync_data() override { return disk_->sync_data(); }
    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        return disk_->write(offset, data);
    }
    std::expected<void, IoError> close() override { return disk_->close(); }

private:
    std::shared_ptr<FaultDisk> disk_;
};

void apply_write(std::vector<std::uint8_t>& file, std::uint64_t offset, std::span<const std::uint8_t> data) {
    // A write past the end grows the file and zero-fills any gap: 4 bytes at offset 12 of a
    // 10-byte file leave 16 bytes, with bytes 10 and 11 zero.
    if (offset + data.size() > file.size()) file.resize(offset + data.size());
    std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A draw in [0, n) that does not depend on the standard library's
// distributions, so seeds mean the same everywhere.
std::uint64_t draw(std::mt19937_64& rng, std::uint64_t n) { return rng() % n; }

}  // namespace

std::string_view backend_op_name(BackendOp op) noexcept {
    switch (op) {
        case BackendOp::Len: return "len";
        case BackendOp::Read: return "read";
        case BackendOp::SetLen: return "set_len";
        case BackendOp::SyncData: return "sync_data";
        case BackendOp::Write: return "write";
        case BackendOp::Close: return "close";
    }
    // Reached only for a value outside the enum.
    return "?";
}

std::shared_ptr<FaultDisk> FaultDisk::create(std::vector<std::uint8_t> initial) {
    // Plain new is used because the constructor is private and make_shared cannot reach it. The
    // result must be shared, since backend() calls shared_from_this.
    return std::shared_ptr<FaultDisk>(new FaultDisk(std::move(initial)));
}

std::unique_ptr<StorageBackend> FaultDisk::backend() { return std::make_unique<ForwardingBackend>(shared_from_this()); }

void FaultDisk::fail_nth(BackendOp op, std::uint64_t nth, FailMode mode, std::optional<IoError> error) {
    std::lock_guard lock(mutex_);
    const auto index = static_cast<std::size_t>(op);
    // `nth` is added to the calls of `op` made so far, so it counts from now: after 3 writes,
    // fail_nth(Write, 2) fails the 5th write overall. An absent error becomes EIO.
    failures_.push_back(
        Failure{op, op_counts_[index] + nth, mode, error ? *error : IoError::from_errno(EIO)});
}

void FaultDisk::clear_failures() {
    std::lock_guard lock(mutex_);
    // Only the failure list is cleared; call counts, the call log and the change log stay.
    failures_.clear();
}

std::vector<BackendCall> FaultDisk::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FaultDisk::count(BackendOp op) const {
    std::lock_guard lock(mutex_);
    return op_counts_[static_cast<std::size_t>(op)];
}

std::size_t FaultDisk::call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

std::vector<std::uint8_t> FaultDisk::image() const {
    std::lock_guard lock(mutex_);
    return image_;
}

std::vector<std::uint8_t> FaultDisk::durable_image() const {
    std::lock_guard lock(mutex_);
    return replay(calls_.size(), Replay::Durable, 0);
}

std::size_t FaultDisk::pending_changes() const {
    std::lock_guard lock(mutex_);
    std::size_t pending = 0;
    // A sync marker resets the count, so only changes after the last one count. Failed calls,
    // reads and close add no change at all.
    for (const Change& c : changes_) pending = c.kind == Change::Kind::Sync ? 0 : pending + 1;
    return pending;
}

std::vector<std::uint8_t> FaultDisk::crash_image(std::uint64_t seed) const {
    std::lock_guard lock(mutex_);
    return replay(calls_.size(), Replay::Crash, seed);
}

std::vector<std::uint8_t> FaultDisk::crash_image_after(std::size_t calls, std::uint64_t seed) const {
    std::lock_guard lock(mutex_);
    return replay(calls, Replay::Crash, seed);
}

std::vector<std::uint8_t> FaultDisk::replay(std::size_t calls, Replay mode, std::uint64_t seed) const {
    std::vector<std::uint8_t> file = initial_;
    std::vector<const Change*> pending;
    for (const Change& c : changes_) {
        // Changes are appended in call order, so the first one at or past `calls` ends the prefix.
        // `calls` counts every recorded call, reads and failed ones included.
        if (c.call_index >= calls) break;
        // A sync makes everything pending since the previous one durable, applied in the order it
        // was made. A length change is a resize to the length it stored.
        if (c.kind == Change::Kind::Sync) {
            for (const Change* p : pending) {
                if (p->kind == Change::Kind::Write) apply_write(file, p->offset, p->data);
                else file.resize(p->offset);
            }
            pending.clear();
        } else {
            pending.push_back(&c);
        }
    }
    if (mode == Replay::Durable) return file;
    if (mode == Replay::Live) {
        for (const Change* p : pending) {
            if (p->kind == Change::Kind::Write) apply_write(file, p->offset, p->data);
            else file.resize(p->offset);
        }
        return file;
    }
    // Crash: every unsynced change reaches the disk whole, torn or not at all,
    // in any order.
    std::mt19937_64 rng(seed);
    // A Fisher–Yates shuffle driven by draw, so the same seed gives the same order and hence the
    // same image.
    for (std::size_t i = pending.size(); i > 1; --i) std::swap(pending[i - 1], pending[draw(rng, i)]);
    for (const Change* p : pending) {
        // A length change either happens or not, with one chance in two.
        if (p->kind == Change::Kind::SetLen) {
            if (draw(rng, 2) == 0) file.resize(p->offset);
            continue;
        }
        // A write is lost, applied whole or torn, with one chance in three each.
        switch (draw(rng, 3)) {
            case 0: break;  // lost
            case 1: apply_write(file, p->offset, p->data); break;
            default: {
                // Torn: each sector the write touches survives on its own.
                std::uint64_t pos = p->offset;
                const std::uint64_t end = p->offset + p->data.size();
                while (pos < end) {
                    // Sector bounds are aligned to file offsets, not to the write: 600 bytes at
                    // offset 500 split into [500,512), [512,1024) and [1024,1100), each kept with
                    // one chance in two.
                    const std::uint64_t sector_end = std::min(end, (pos / CRASH_SECTOR_SIZE + 1) * CRASH_SECTOR_SIZE);
                    if (draw(rng, 2) == 0) {
                        apply_write(file, pos,
                                    std::span(p->data).subspan(pos - p->offset, sector_end - pos));
                    }
                    pos = sector_end;
                }
            }
        }
    }
    return file;
}

std::optional<IoError> FaultDisk::begin_call(BackendOp op, std::uint64_t offset, std::uint64_t length) {
    const auto index = static_cast<std::size_t>(op);
    // The number is taken before the failure check, so failed calls still count and are logged;
    // the caller holds mutex_. The first matching failure, in order of injection, wins, and Always
    // also matches every later number.
    const std::uint64_t number = ++op_counts_[index];
    calls_.push_back(BackendCall{op, offset, length, false});
    for (const Failure& f : failures_) {
        if (f.op == op && (number == f.at || (f.mode == FailMode::Always && number > f.at))) {
            calls_.back().failed = true;
            return f.error;
        }
    }
    return std::nullopt;
}

std::expected<std::uint64_t, IoError> FaultDisk::len() {
    std::lock_guard lock(mutex_);
    if (auto e = begin_call(BackendOp::Len, 0, 0)) return std::unexpected(*e);
    return image_.size();
}

std::expected<void, IoError> FaultDisk::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    if (auto e = begin_call(BackendOp::Read, offset, out.size())) return std::unexpected(*e);
    // Written so that offset plus size cannot overflow. A read past the end is logged as failed,
    // still counts, and copies nothing.
    if (offset > image_.size() || out.size() > image_.size() - offset) {
        calls_.back().failed = true;
        return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
}

std::expected<void, IoError> FaultDisk::set_len(std::uint64_t len) {
    std::lock_guard lock(mutex_);
    if (auto e = begin_call(BackendOp::SetLen, len, 0)) return std::unexpected(*e);
    image_.resize(len);
    // calls_.size() - 1 is the call that begin_call just logged; the change keeps the new length
    // in its offset.
    changes_.push_back(Change{Change::Kind::SetLen, calls_.size() - 1, len, {}});
    return {};
}

std::expected<void, IoError> FaultDisk::sync_data() {
    std::lock_guard lock(mutex_);
    if (auto e = begin_call(BackendOp::SyncData, 0, 0)) return std::unexpected(*e);
    // Only a marker: image_ already holds every write, and replay uses the marker to split durable
    // changes from pending ones.
    changes_.push_back(Change{Change::Kind::Sync, calls_.size() - 1, 0, {}});
    return {};
}

std::expected<void, IoError> FaultDisk::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (auto e = begin_call(BackendOp::Write, offset, data.size())) return std::unexpected(*e);
    // The write reaches image_ at once so that reads see it, and its bytes are copied into the log
    // for replay.
    apply_write(image_, offset, data);
    changes_.push_back(Change{Change::Kind::Write, calls_.size() - 1, offset, {data.begin(), data.end()}});
    return {};
}

std::expected<void, IoError> FaultDisk::close() {
    std::lock_guard lock(mutex_);
    // Close changes nothing, and later calls keep working.
    if (auto e = begin_call(BackendOp::Close, 0, 0)) return std::unexpected(*e);
    return {};
}

}  // namespace tarvek::engine::test
