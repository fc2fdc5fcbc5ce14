#pragma once

// One storage library under the peer comparison. Every peer runs the same
// workloads on a directory of its own; the driver times the calls. A peer
// that meets an error or a wrong answer reports it through die(): a figure
// from a run that went wrong is worth nothing.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvek::bench {

[[noreturn]] void die(std::string_view peer, std::string_view what);

struct IoCounts {
    std::uint64_t syncs = 0;     // data syncs (fdatasync)
    std::uint64_t set_lens = 0;  // file length changes (ftruncate)
    std::uint64_t bytes_written = 0;
};

// What a database's files take: their lengths, and the disk space the file
// system has allocated for them (st_blocks), which is less for a file with
// holes and more for one with preallocated space.
struct FileSpace {
    std::uint64_t length = 0;
    std::uint64_t allocated = 0;
};

// The space of the files that exist among `paths`.
inline FileSpace space_of(std::initializer_list<std::filesystem::path> paths) {
    FileSpace space;
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        space.length += static_cast<std::uint64_t>(st.st_size);
        space.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return space;
}

class Peer {
public:
    virtual ~Peer() = default;

    virtual std::string name() const = 0;

    // Opens the peer's database in `dir`, creating it when `dir` is empty.
    virtual void open(const std::filesystem::path& dir) = 0;
    // Inserts every key with `value` in one durable transaction, in the
    // order given.
    virtual void load(std::span<const std::uint64_t> keys, std::span<const std::uint8_t> value) = 0;
    // What the database's files take now.
    virtual FileSpace file_space() = 0;
    // Looks every key up in one read transaction; gives how many were found
    // with a value of `value_size` bytes.
    virtual std::uint64_t point_reads(std::span<const std::uint64_t> keys, std::size_t value_size) = 0;
    // Whether point_reads() may run on several threads at once, each call
    // with a read transaction of its own.
    virtual bool concurrent_reads() const { return false; }
    // Reads every pair in key order; gives how many there were, and dies when
    // the keys do not ascend.
    virtual std::uint64_t scan() = 0;
    // One durable transaction inserting one pair.
    virtual void small_transaction(std::uint64_t key, std::span<const std::uint8_t> value) = 0;
    // Removes the keys in one durable transaction.
    virtual void remove(std::span<const std::uint64_t> keys) = 0;
    virtual void close() = 0;

    // The daemon's pattern on the database in `dir`: open, one write
    // transaction inserting (key, row), commit, close.
    virtual void daemon_cycle(const std::filesystem::path& dir, std::uint64_t key,
                              std::span<const std::uint8_t> row) = 0;

    // Storage calls issued so far, for a peer that can count its own.
    virtual std::optional<IoCounts> io_counts() const { return std::nullopt; }
};

std::unique_ptr<Peer> make_lmdb_peer();
std::unique_ptr<Peer> make_sqlite_peer();
std::unique_ptr<Peer> make_tarvek_peer();

}  // namespace tarvek::bench
