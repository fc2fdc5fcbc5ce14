#pragma once

// Values are handed out in place. A ValueGuard keeps the page holding a
// value's bytes alive (through an AnyPage) and knows where in it the value
// lies; nothing is copied until the caller decodes it.
//
// A guard may also carry the last step of a remove that edits a leaf in place:
// the pair stays in the leaf while the caller reads the removed value, and the
// guard removes it from the leaf when it is released.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/fatal.hpp"
#include "engine/page_store/page_buffer.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

// The holder of the bytes a guard or cursor reads, in this tag order: a
// read-only page, a page checked out of the write buffer, a byte vector of its
// own, or the buffer of a leaf page that has already been freed (whose bytes
// therefore never change again, even if its page number is reused).
class AnyPage {
public:
    struct Detached {
        PageBuffer buffer;
    };
    using Holder = std::variant<Page, WritablePage, std::vector<std::uint8_t>, Detached>;

    explicit AnyPage(Holder holder) : holder_(std::move(holder)) {}
    static AnyPage read_only(Page page) { return AnyPage(std::in_place_index<0>, std::move(page)); }
    static AnyPage writable(WritablePage page) { return AnyPage(std::in_place_index<1>, std::move(page)); }
    static AnyPage owned(std::vector<std::uint8_t> bytes) { return AnyPage(std::in_place_index<2>, std::move(bytes)); }
    static AnyPage detached(PageBuffer buffer) {
        return AnyPage(std::in_place_index<3>, Detached{std::move(buffer)});
    }

    // Inline for read-only pages, the holder of every lookup and scan.
    Bytes memory() const noexcept {
        if (const Page* page = std::get_if<Page>(&holder_)) return page->memory();
        return other_memory();
    }
    Holder& holder() noexcept { return holder_; }
    const Holder& holder() const noexcept { return holder_; }

private:
    template <std::size_t I, class Arg>
    AnyPage(std::in_place_index_t<I> tag, Arg&& arg) : holder_(tag, std::forward<Arg>(arg)) {}
    Bytes other_memory() const noexcept;

    Holder holder_;
};

struct PendingRemoval {
    FixedWidth key_width;  // of the tree the leaf belongs to
    std::size_t pair_index;
};

// The untyped guard; ValueGuard<V> adds the value type.
class RawValueGuard {
public:
    RawValueGuard(AnyPage&& page, std::size_t offset, std::size_t length, FixedWidth value_width,
                  std::optional<PendingRemoval> pending_removal = std::nullopt)
        : page_(std::move(page)),
          offset_(offset),
          length_(length),
          value_width_(value_width),
          pending_removal_(pending_removal) {}
    RawValueGuard(RawValueGuard&& other) noexcept
        : page_(std::move(other.page_)),
          offset_(other.offset_),
          length_(other.length_),
          value_width_(other.value_width_),
          pending_removal_(std::exchange(other.pending_removal_, std::nullopt)) {}
    RawValueGuard& operator=(RawValueGuard&&) = delete;
    RawValueGuard(const RawValueGuard&) = delete;
    ~RawValueGuard() noexcept(false) {
        if (pending_removal_) release_pending_removal();
    }

    // The value's bytes; a range outside the holder's bytes is fatal.
    Bytes bytes() const {
        const Bytes memory = page_.memory();
        fatal_unless(offset_ <= memory.size() && length_ <= memory.size() - offset_,
                     "value guard range lies outside its page");
        return memory.subspan(offset_, length_);
    }
    std::size_t offset() const noexcept { return offset_; }
    std::size_t length() const noexcept { return length_; }
    const std::optional<PendingRemoval>& pending_removal() const noexcept { return pending_removal_; }
    const AnyPage& page() const noexcept { return page_; }

private:
    void release_pending_removal();

    AnyPage page_;
    std::size_t offset_;
    std::size_t length_;
    FixedWidth value_width_;
    std::optional<PendingRemoval> pending_removal_;
};

template <ValueCodec V>
class ValueGuard {
public:
    ValueGuard(AnyPage&& page, std::size_t offset, std::size_t length,
               std::optional<PendingRemoval> pending_removal = std::nullopt)
        : raw_(std::move(page), offset, length, V::fixed_width, pending_removal) {}
    // Types the guard of an untyped lookup.
    explicit ValueGuard(RawValueGuard&& raw) noexcept : raw_(std::move(raw)) {}

    // The decoded value (a view into the page for strings and byte strings).
    typename V::Value value() const { return V::from_bytes(raw_.bytes()); }
    Bytes bytes() const { return raw_.bytes(); }
    const RawValueGuard& raw() const noexcept { return raw_; }

private:
    RawValueGuard raw_;
};

}  // namespace tarvek::engine
