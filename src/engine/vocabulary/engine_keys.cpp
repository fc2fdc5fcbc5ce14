/*
 * Byte-level codecs for keys and values of system tables. Stored allocator-state keys are decoded
 * and ordered by a rank taken from their kind byte. Transaction/pagination keys are two
 * little-endian u64 fields, compared numerically. A page list is a u16 count followed by u64 page
 * numbers, which can be read, built or appended to in place. Malformed bytes are fatal and are not
 * reported as errors.
 */
#include "engine/vocabulary/engine_keys.hpp"

#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"

namespace tarvek::engine {

namespace {

constexpr std::string_view UNREACHABLE = "internal error: entered unreachable code";

// The position of a stored allocator-state key's variant in the key order.
std::uint8_t allocator_state_rank(Bytes key) {
    fatal_unless(!key.empty(), "allocator-state key is empty");
    switch (key[0]) {
        // Kind bytes 0, 1 and 2 share rank 0, so they compare equal to one another and below every
        // region key.
        case 0:
        case 1:
        case 2:
            return 0;
        case 3:
            // Only region keys have their length checked, because compare and from_bytes read a
            // u32 at offset 1 from them alone.
            fatal_unless(key.size() == AllocatorStateKey::SIZE,
                         "region key of allocator state must be 5 bytes long");
            return 1;
        case 4:
            return 2;
        case 5:
            return 3;
        default:
            // Any kind byte above 5 is fatal.
            fatal(UNREACHABLE);
    }
}

void check_pagination_key(Bytes key) {
    if (key.size() != TransactionIdWithPagination::SIZE) [[unlikely]] {
        fatal("page-list key must be 16 bytes long, found " + std::to_string(key.size()));
    }
}

}  // namespace

AllocatorStateKey AllocatorStateKeyCodec::from_bytes(Bytes b) {
    switch (allocator_state_rank(b)) {
        case 0:
            // Kind bytes 1 and 2 also decode to kind 0, so the original byte is not kept.
            return AllocatorStateKey{static_cast<AllocatorStateKey::Kind>(0), 0};
        case 1:
            return AllocatorStateKey::for_region(load_u32(b.data() + 1));
        case 2:
            return AllocatorStateKey::region_tracker();
        default:
            return AllocatorStateKey::transaction_id();
    }
}

std::strong_ordering AllocatorStateKeyCodec::compare(Bytes a, Bytes b) {
    const std::uint8_t rank_a = allocator_state_rank(a);
    const std::uint8_t rank_b = allocator_state_rank(b);
    if (rank_a != rank_b) return rank_a <=> rank_b;
    // Regions compare by their numeric value, not by their bytes. For example, region 2 (02 00 00
    // 00) sorts before region 256 (00 01 00 00). Keys of the same other kind compare equal
    // whatever bytes follow.
    if (rank_a == 1) return load_u32(a.data() + 1) <=> load_u32(b.data() + 1);
    return std::strong_ordering::equal;
}

TransactionIdWithPagination TransactionIdWithPagination::from_bytes(Bytes b) {
    check_pagination_key(b);
    return TransactionIdWithPagination{load_u64(b.data()), load_u64(b.data() + 8)};
}

std::array<std::uint8_t, TransactionIdWithPagination::SIZE> TransactionIdWithPagination::to_bytes(
    const Value& v) noexcept {
    std::array<std::uint8_t, SIZE> out;
    store_u64(out.data(), v.transaction_id);
    store_u64(out.data() + 8, v.pagination_id);
    return out;
}

std::strong_ordering TransactionIdWithPagination::compare(Bytes a, Bytes b) {
    check_pagination_key(a);
    check_pagination_key(b);
    // Keys are ordered by transaction id, then by pagination id, both compared as numbers.
    if (auto c = load_u64(a.data()) <=> load_u64(b.data()); c != 0) return c;
    return load_u64(a.data() + 8) <=> load_u64(b.data() + 8);
}

PageList::PageList(Bytes stored) : stored_(stored) {
    // The header is checked first, then that the stored bytes are long enough for the count they
    // declare, so at() can read any index below count_ without a further size check.
    fatal_unless(stored.size() >= HEADER_SIZE, "page list is shorter than its count");
    count_ = load_u16(stored.data());
    fatal_unless(value_size(count_) <= stored.size(), "page list is too short for its count");
}

PageNumber PageList::at(std::size_t i) const {
    fatal_unless(i < count_, "page list index out of range");
    return PageNumber::from_u64(load_u64(stored_.data() + HEADER_SIZE + ENTRY_SIZE * i));
}

std::vector<std::uint8_t> PageList::encode(std::span<const PageNumber> pages) {
    // The count must fit in the u16 header.
    fatal_unless(pages.size() <= 0xFFFF, "page list holds at most 65535 pages");
    std::vector<std::uint8_t> out(value_size(pages.size()));
    store_u16(out.data(), static_cast<std::uint16_t>(pages.size()));
    std::uint8_t* p = out.data() + HEADER_SIZE;
    for (const PageNumber& page : pages) {
        store_u64(p, page.to_u64());
        p += ENTRY_SIZE;
    }
    return out;
}

void PageList::push(std::span<std::uint8_t> value, PageNumber page) {
    fatal_unless(value.size() >= HEADER_SIZE, "page list is shorter than its count");
    const std::uint16_t count = load_u16(value.data());
    // push edits a value that already has room for one more entry. For example, with count 3 the
    // new page is written at value_size(3) and the count becomes 4. A count of 0xFFFF is rejected
    // so that the increment cannot wrap.
    fatal_unless(count < 0xFFFF && value_size(count + 1u) <= value.size(), "page list is full");
    store_u64(value.data() + value_size(count), page.to_u64());
    store_u16(value.data(), static_cast<std::uint16_t>(count + 1));
}

}  // namespace tarvek::engine
