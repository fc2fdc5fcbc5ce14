#pragma once

// Opens an arbitrary byte string as a database file and uses what opens: every
// user table is read through, one write transaction commits, and the database
// is closed (which commits once more). Damage must come back as an error, or
// as a fatal assertion with a fixed text (the daemon's exit 101); anything
// else (a crash, a hang, a sanitizer report) is a fault.
//
// Shared by the libFuzzer target and the engine tests, which run it over a
// corpus of damaged files.

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "base/io_error.hpp"
#include "engine/db.hpp"
#include "engine/table.hpp"
#include "engine/tree_store/table_tree.hpp"

namespace tarvek::engine::fuzz {

inline constexpr std::uint64_t kFuzzPageSize = 512;
// Growth past this is refused as a full disk, so a damaged layout cannot
// make the run allocate without bound.
inline constexpr std::uint64_t kMaxFileLen = std::uint64_t{64} << 20;

class MemoryFile final : public StorageBackend {
public:
    explicit MemoryFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::string debug() const override { return "MemoryFile"; }
    std::expected<std::uint64_t, IoError> len() override { return bytes_.size(); }
    std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
            return std::unexpected(
                IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
        }
        if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return {};
    }
    std::expected<void, IoError> set_len(std::uint64_t len) override {
        if (len > kMaxFileLen) return std::unexpected(IoError::from_errno(ENOSPC));
        bytes_.resize(len);
        return {};
    }
    std::expected<void, IoError> sync_data() override { return {}; }
    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (offset > kMaxFileLen || data.size() > kMaxFileLen - offset) {
            return std::unexpected(IoError::from_errno(ENOSPC));
        }
        if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
        if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
        return {};
    }
    std::expected<void, IoError> close() override { return {}; }

private:
    std::vector<std::uint8_t> bytes_;
};

// What one run came to.
enum class OpenOutcome { Opened, Refused, FatalAssertion };

inline void use_database(Database& db) {
    std::vector<std::string> names;
    {
        auto directory = TableTreeReader::create(db.pages()->data_root(), db.pages()->tree_pages(),
                                                 TransactionGuard::detached());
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

inline OpenOutcome open_database_bytes(std::vector<std::uint8_t> bytes) {
    try {
        DatabaseBuilder builder;
        builder.set_page_size(kFuzzPageSize).set_cache_size(64 * kFuzzPageSize);
        auto db = builder.open(std::make_unique<MemoryFile>(std::move(bytes)));
        if (!db) return OpenOutcome::Refused;
        use_database(*db);
        return OpenOutcome::Opened;
    } catch (const FatalAssertion&) {
        return OpenOutcome::FatalAssertion;
    }
}

// The fuzzer's input form. A database file is mostly zeros past its first
// pages, so an input is a little-endian u32 file length followed by the file's
// leading bytes; the file is those bytes cut or zero-filled to that length
// (at most kMaxPackedLen). Inputs shorter than four bytes are the file itself.
inline constexpr std::uint64_t kMaxPackedLen = std::uint64_t{4} << 20;

inline std::vector<std::uint8_t> unpack_file(std::span<const std::uint8_t> input) {
    if (input.size() < 4) return {input.begin(), input.end()};
    const std::uint64_t len = std::min<std::uint64_t>(
        kMaxPackedLen, std::uint64_t{input[0]} | std::uint64_t{input[1]} << 8 | std::uint64_t{input[2]} << 16 |
                           std::uint64_t{input[3]} << 24);
    const std::size_t copied = std::min<std::size_t>(len, input.size() - 4);
    std::vector<std::uint8_t> file;
    file.resize(len);
    if (copied > 0) std::memcpy(file.data(), input.data() + 4, copied);
    return file;
}

inline std::vector<std::uint8_t> pack_file(std::span<const std::uint8_t> file) {
    std::size_t used = file.size();
    while (used > 0 && file[used - 1] == 0) --used;
    const auto len = static_cast<std::uint32_t>(file.size());
    std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                       static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
    input.insert(input.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(used));
    return input;
}

}  // namespace tarvek::engine::fuzz
