#pragma once

// Opens an arbitrary byte string as a database file and uses what opens: every
// user table is read through, one write transaction commits, and the database
// is closed (which commits once more). Damage must come back as an error, or
// as a fatal assertion with a fixed text (the daemon's exit 101); anything
// else (a crash, a hang, a sanitizer report) is a fault.
//
// Shared by the libFuzzer target and the engine tests, which run it over a
// corpus of damaged files.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "base/io_error.hpp"
#include "engine/database/db.hpp"
#include "engine/database/table.hpp"
#include "engine/tree_store/table_tree.hpp"
#include "support/engine/database_test_peer.hpp"

namespace tarvek::engine::fuzz {

inline constexpr std::uint64_t kFuzzPageSize = 512;
// Growth past this is refused as a full disk, so a damaged layout cannot
// make the run allocate without bound.
inline constexpr std::uint64_t kMaxFileLen = std::uint64_t{64} << 20;

// A file in memory, kept as 4 KiB chunks: a chunk never written reads as
// zeros and takes no memory, so a mostly empty file costs little per run.
class MemoryFile final : public StorageBackend {
public:
    static constexpr std::uint64_t kChunk = 4096;

    // A file of `len` bytes that starts with `bytes` (cut to `len`) and is
    // zero after them.
    MemoryFile(std::span<const std::uint8_t> bytes, std::uint64_t len) : len_(len) {
        bytes = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), len)));
        for (std::uint64_t at = 0; at < bytes.size(); at += kChunk) {
            const auto piece = bytes.subspan(at, std::min<std::uint64_t>(kChunk, bytes.size() - at));
            static constexpr std::array<std::uint8_t, kChunk> kZeros{};
            if (std::memcmp(piece.data(), kZeros.data(), piece.size()) != 0) store(at, piece);
        }
    }

    std::string debug() const override { return "MemoryFile"; }
    std::expected<std::uint64_t, IoError> len() override { return len_; }
    std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset > len_ || out.size() > len_ - offset) {
            return std::unexpected(
                IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        }
        for (std::size_t done = 0; done < out.size();) {
            const std::uint64_t at = offset + done;
            const std::size_t n = std::min<std::size_t>(out.size() - done, kChunk - at % kChunk);
            const auto chunk = chunks_.find(at / kChunk);
            if (chunk == chunks_.end()) {
                std::memset(out.data() + done, 0, n);
            } else {
                std::memcpy(out.data() + done, chunk->second.data() + at % kChunk, n);
            }
            done += n;
        }
        return {};
    }
    std::expected<void, IoError> set_len(std::uint64_t len) override {
        if (len > kMaxFileLen) return std::unexpected(IoError::from_errno(ENOSPC));
        if (len < len_) {
            // Bytes past the new end read as zeros if the file grows again.
            chunks_.erase(chunks_.lower_bound((len + kChunk - 1) / kChunk), chunks_.end());
            if (const auto last = chunks_.find(len / kChunk); last != chunks_.end()) {
                std::memset(last->second.data() + len % kChunk, 0, kChunk - len % kChunk);
            }
        }
        len_ = len;
        return {};
    }
    std::expected<void, IoError> sync_data() override { return {}; }
    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (offset > kMaxFileLen || data.size() > kMaxFileLen - offset) {
            return std::unexpected(IoError::from_errno(ENOSPC));
        }
        store(offset, data);
        len_ = std::max<std::uint64_t>(len_, offset + data.size());
        return {};
    }
    std::expected<void, IoError> close() override { return {}; }

private:
    void store(std::uint64_t offset, std::span<const std::uint8_t> data) {
        for (std::size_t done = 0; done < data.size();) {
            const std::uint64_t at = offset + done;
            const std::size_t n = std::min<std::size_t>(data.size() - done, kChunk - at % kChunk);
            auto& chunk = chunks_.try_emplace(at / kChunk).first->second;
            std::memcpy(chunk.data() + at % kChunk, data.data() + done, n);
            done += n;
        }
    }

    std::map<std::uint64_t, std::array<std::uint8_t, kChunk>> chunks_;
    std::uint64_t len_;
};

// What one run came to.
enum class OpenOutcome { Opened, Refused, FatalAssertion };

inline void use_database(Database& db) {
    std::vector<std::string> names;
    {
        auto directory =
            TableTreeReader::create(DatabaseTestPeer::pages(db)->data_root(),
                                    DatabaseTestPeer::pages(db)->tree_pages(), TransactionGuard::detached());
        if (!directory) return;
        auto listed = directory->list_tables(TableType::Normal);
        if (!listed) return;
        names = std::move(*listed);
    }
    {
        auto txn = db.begin_read();
        if (!txn) return;
        for (const std::string& name : names) {
            auto table = txn->open_table<U64, ByteStr>(name);
            if (!table) continue;
            auto iter = table->iter();
            if (!iter) continue;
            // The stored length bounds the walk of a healthy tree.
            for (std::uint64_t n = 0; n <= table->len(); ++n) {
                auto entry = iter->next();
                if (!entry || !*entry) break;
            }
        }
    }
    auto txn = db.begin_write();
    if (!txn) return;
    {
        auto table = txn->open_table<U64, ByteStr>("fuzz");
        if (table) {
            const std::uint8_t value[] = {1, 2, 3};
            (void)table->insert(7, value);
        }
    }
    (void)std::move(*txn).commit();
}

inline OpenOutcome open_database(std::unique_ptr<MemoryFile> file) {
    try {
        DatabaseBuilder builder;
        builder.set_page_size(kFuzzPageSize).set_cache_size(64 * kFuzzPageSize);
        auto db = builder.open(std::move(file));
        if (!db) return OpenOutcome::Refused;
        use_database(*db);
        return OpenOutcome::Opened;
    } catch (const FatalAssertion&) {
        return OpenOutcome::FatalAssertion;
    }
}

inline OpenOutcome open_database_bytes(std::span<const std::uint8_t> file) {
    return open_database(std::make_unique<MemoryFile>(file, file.size()));
}

// The fuzzer's input form. A database file is mostly zeros past its first
// pages, so an input is a little-endian u32 file length followed by the file's
// leading bytes; the file is those bytes cut or zero-filled to that length
// (at most kMaxPackedLen). Inputs shorter than four bytes are the file itself.
inline constexpr std::uint64_t kMaxPackedLen = std::uint64_t{4} << 20;

inline OpenOutcome open_packed_database(std::span<const std::uint8_t> input) {
    if (input.size() < 4) return open_database_bytes(input);
    const std::uint64_t len = std::min<std::uint64_t>(kMaxPackedLen, load_u32(input.data()));
    return open_database(std::make_unique<MemoryFile>(input.subspan(4), len));
}

inline std::vector<std::uint8_t> pack_file(std::span<const std::uint8_t> file) {
    std::size_t used = file.size();
    while (used > 0 && file[used - 1] == 0) --used;
    const auto len = static_cast<std::uint32_t>(file.size());
    // Sized once and filled in place (growing a four-byte vector by insert
    // trips a false array-bounds warning in some optimised builds).
    std::vector<std::uint8_t> input(4 + used);
    for (std::size_t i = 0; i < 4; ++i) input[i] = static_cast<std::uint8_t>(len >> (8 * i));
    std::copy_n(file.begin(), used, input.begin() + 4);
    return input;
}

}  // namespace tarvek::engine::fuzz
