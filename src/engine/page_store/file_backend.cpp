/*
 * Wraps a platform file as the storage backend. It tries an exclusive lock without waiting when
 * created and releases the lock in close(); each I/O method forwards unchanged to the matching
 * positional call on the file.
 */
#include "engine/page_store/file_backend.hpp"

namespace tarvek::engine {

std::expected<FileBackend, DatabaseError> FileBackend::create(platform::File file) {
    // The lock is tried once; a lock error and a lock held elsewhere both close the file before
    // returning.
    auto locked = file.try_lock_exclusive();
    if (!locked) {
        file.close();
        return std::unexpected(DatabaseError(StorageError::io(locked.error())));
    }
    switch (*locked) {
        // Only a taken lock sets lock_supported_, which later decides whether close() unlocks;
        // Unsupported proceeds unlocked.
        case platform::LockOutcome::Locked: return FileBackend(true, std::move(file));
        case platform::LockOutcome::Unsupported: return FileBackend(false, std::move(file));
        // Leaves the switch for the DatabaseAlreadyOpen path below.
        case platform::LockOutcome::HeldElsewhere: break;
    }
    file.close();
    return std::unexpected(DatabaseError(DatabaseError::DatabaseAlreadyOpen{}));
}

// The file's raw_handle() is shown as the fd field.
std::string FileBackend::debug() const {
    return std::string("FileBackend { lock_supported: ") + (lock_supported_ ? "true" : "false") +
           ", file: File { fd: " + std::to_string(file_.raw_handle()) + " } }";
}

std::expected<std::uint64_t, IoError> FileBackend::len() { return file_.len(); }

std::expected<void, IoError> FileBackend::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    return file_.read_at(offset, out);
}

std::expected<void, IoError> FileBackend::set_len(std::uint64_t len) { return file_.set_len(len); }

std::expected<void, IoError> FileBackend::sync_data() { return file_.sync_data(); }

std::expected<void, IoError> FileBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
    return file_.write_at(offset, data);
}

std::expected<void, IoError> FileBackend::write_vectored(std::uint64_t offset,
                                                        std::span<const std::span<const std::uint8_t>> parts) {
    return file_.write_vectored_at(offset, parts);
}

std::expected<void, IoError> FileBackend::close() {
    // There is nothing to release when the file system could not lock; the file itself is not
    // closed here.
    if (!lock_supported_) return {};
    return file_.unlock();
}

}  // namespace tarvek::engine
