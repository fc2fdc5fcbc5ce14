#pragma once

// Codecs of the engine's own key and value types, the ones its system tables
// store: allocator-state keys, page-list keys (transaction id with
// pagination), savepoint ids, serialized savepoints and page lists. They
// follow the KeyCodec / ValueCodec shape of the built-in types, so the tree
// code handles them alike. All their stored names are `Internal`.
//
// Their records come only from the engine's own tables, so a stored form that
// breaks its layout is a fatal assertion, not an error value.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/vocabulary/allocator_state_key.hpp"
#include "engine/vocabulary/page_number.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

// Keys of "allocator_state": a kind byte and a u32 little-endian region.
// Kinds 0 to 2 (never written) are one variant ranking first, then one
// region (kind 3, by region), the region tracker (4) and the transaction id
// (5). An empty key, a kind-3 key that is not 5 bytes long and a kind above
// 5 are fatal.
struct AllocatorStateKeyCodec {
    using Value = AllocatorStateKey;
    static constexpr std::string_view type_name = "qorm::AllocatorStateKey";
    static constexpr FixedWidth fixed_width = AllocatorStateKey::SIZE;
    // Kinds 0 to 2 all decode to kind 0.
    static Value from_bytes(Bytes b);
    static std::array<std::uint8_t, AllocatorStateKey::SIZE> to_bytes(const Value& v) noexcept {
        return v.to_bytes();
    }
    static std::strong_ordering compare(Bytes a, Bytes b);
};

// Keys of the page-list tables: the id of the transaction whose list it is,
// then the number of the chunk of that list. 16 bytes, two little-endian
// u64, ordered by transaction id and then by chunk.
struct TransactionIdWithPagination {
    std::uint64_t transaction_id = 0;
    std::uint64_t pagination_id = 0;

    auto operator<=>(const TransactionIdWithPagination&) const = default;

    using Value = TransactionIdWithPagination;
    static constexpr std::string_view type_name = "qorm::TransactionIdWithPagination";
    static constexpr std::size_t SIZE = 16;
    static constexpr FixedWidth fixed_width = SIZE;
    // Both forms must be exactly 16 bytes (fatal otherwise).
    static Value from_bytes(Bytes b);
    static std::array<std::uint8_t, SIZE> to_bytes(const Value& v) noexcept;
    static std::strong_ordering compare(Bytes a, Bytes b);
};

// A persistent savepoint's id: a u64 stored as 8 little-endian bytes.
struct SavepointId {
    using Value = std::uint64_t;
    static constexpr std::string_view type_name = "qorm::SavepointId";
    static constexpr FixedWidth fixed_width = 8;
    static Value from_bytes(Bytes b) { return decode_u64(b); }
    static std::array<std::uint8_t, 8> to_bytes(Value v) noexcept { return U64::to_bytes(v); }
    static std::strong_ordering compare(Bytes a, Bytes b) { return u64_compare(a, b); }
};

// The value of "persistent_savepoints": the raw record, parsed by the
// savepoint layer (it needs the transaction tracker to do so).
struct SerializedSavepointCodec {
    using Value = Bytes;
    static constexpr std::string_view type_name = "qorm::SerializedSavepoint";
    static constexpr FixedWidth fixed_width = std::nullopt;
    static Value from_bytes(Bytes b) noexcept { return b; }
    static Bytes to_bytes(Value v) noexcept { return v; }
};

// A list of packed page numbers: u16 little-endian count n, then n packed
// u64 page numbers, then zero bytes up to the value's length. The writer
// chooses the length (room for 200 or 400 pages, or exactly 2 + 8n).
class PageList {
public:
    static constexpr std::size_t HEADER_SIZE = 2;
    static constexpr std::size_t ENTRY_SIZE = 8;

    // Checks that `stored` holds its count's page numbers (fatal otherwise).
    explicit PageList(Bytes stored);

    std::size_t size() const noexcept { return count_; }
    PageNumber at(std::size_t i) const;
    Bytes bytes() const noexcept { return stored_; }

    // The value length with room for `pages` page numbers.
    static constexpr std::size_t value_size(std::size_t pages) noexcept {
        return HEADER_SIZE + ENTRY_SIZE * pages;
    }
    // The exact record of `pages`.
    static std::vector<std::uint8_t> encode(std::span<const PageNumber> pages);
    // Appends one page number to a list stored in `value` (writable, zeroed
    // past its count). The list must have room for it (fatal otherwise).
    static void push(std::span<std::uint8_t> value, PageNumber page);

    using Value = PageList;
    static constexpr std::string_view type_name = "qorm::PageList";
    static constexpr FixedWidth fixed_width = std::nullopt;
    static Value from_bytes(Bytes b) { return PageList(b); }
    static Bytes to_bytes(const Value& v) noexcept { return v.bytes(); }

private:
    Bytes stored_;
    std::size_t count_ = 0;
};

static_assert(KeyCodec<AllocatorStateKeyCodec>);
static_assert(KeyCodec<TransactionIdWithPagination>);
static_assert(KeyCodec<SavepointId>);
static_assert(ValueCodec<SerializedSavepointCodec>);
static_assert(ValueCodec<PageList>);

}  // namespace tarvek::engine
