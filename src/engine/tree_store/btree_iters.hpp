#pragma once

// Walking a B-tree without copying: cursors, ranges and a page walk.
//
//   RangeCursor   a position in a tree (a pair of a leaf, or the next child of
//                 a branch to enter) with the chain of branch levels above it.
//   RangeIter     a forward scan between a front and a back cursor, handing
//                 out each pair as a RangeEntry over its leaf page.
//   TreePageWalk  every page of a tree exactly once, in pre-order.
//
// Cursors hold counted references to the pages on their paths, so whatever a
// writer does to the tree meanwhile (it makes new pages, copy-on-write), a
// scan keeps reading the tree as it stood when the scan began.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "engine/page_store/page_buffer.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/tree_layout.hpp"
#include "engine/tree_store/tree_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

enum class Direction : std::uint8_t { Forward, Backward };

class RangeCursor {
public:
    enum class Kind : std::uint8_t { Leaf, Branch, End };

    // A branch level above the cursor: its page, the child to enter next and
    // the page's depth below the root.
    struct Level {
        Page page;
        std::size_t index;
        std::size_t depth = 0;
    };

    RangeCursor() noexcept = default;
    static RangeCursor end() noexcept { return {}; }

    Kind kind() const noexcept { return kind_; }
    bool is_end() const noexcept { return kind_ == Kind::End; }
    bool is_leaf() const noexcept { return kind_ == Kind::Leaf; }
    bool is_branch() const noexcept { return kind_ == Kind::Branch; }
    // The pair (leaf) or the next child (branch); meaningless at End.
    std::size_t index() const noexcept { return index_; }
    const Page& page() const noexcept { return page_; }
    // Branch levels held above this position, outermost first.
    const std::vector<Level>& parents() const noexcept { return parents_; }
    const TreeLayout& layout() const noexcept { return layout_; }

    // The cursor on pair 0 of the leftmost leaf under `page`, below `parents`.
    static std::expected<RangeCursor, StorageError> first_leaf(Page page, std::vector<Level> parents,
                                                               const TreeLayout& layout, TreePages& mem,
                                                               ReadHint hint);

    // The front of a range beginning at `key` (inclusive) and whether the pair
    // under it still belongs to the range (front_pending).
    struct Seek;
    static std::expected<Seek, StorageError> seek_start(Page page, std::vector<Level> parents, Bytes key,
                                                        const TreeLayout& layout, TreePages& mem,
                                                        ReadHint hint);
    // The back of a range ending at `key` and whether the pair under it is
    // part of the range (back_included).
    static std::expected<Seek, StorageError> seek_end(Page page, std::vector<Level> parents, Bytes key,
                                                      bool inclusive, const TreeLayout& layout,
                                                      TreePages& mem, ReadHint hint);

    // A position on `page` itself: pair or child index 0, no parents.
    static RangeCursor at_root(Page page, const TreeLayout& layout);

    // Moves one position in `direction`, one tree level at a time. On a failed
    // page read the cursor is left at End (its whole chain released) and the
    // error is returned. Stepping End is a fatal assertion.
    std::expected<void, StorageError> step(Direction direction, TreePages& mem, ReadHint hint);

    // Moves to pair `index` of the same leaf, which the caller has checked
    // the leaf holds: the forward step that needs no page read.
    void move_within_leaf(std::size_t index) noexcept { index_ = index; }

private:
    RangeCursor(Kind kind, Page page, std::size_t index, std::vector<Level> parents, const TreeLayout& layout,
                std::size_t depth = 0)
        : kind_(kind),
          page_(std::move(page)),
          index_(index),
          parents_(std::move(parents)),
          layout_(layout),
          depth_(depth) {}

    // The depth of the first page below `parents`.
    static std::size_t depth_below(const std::vector<Level>& parents) noexcept {
        return parents.empty() ? 0 : parents.back().depth + 1;
    }

    Kind kind_ = Kind::End;
    Page page_;
    std::size_t index_ = 0;
    std::vector<Level> parents_;
    TreeLayout layout_;
    // The depth of page_ below the root. Damaged pages that point back up the
    // tree make it grow without bound, which check_tree_depth() stops.
    std::size_t depth_ = 0;
};

struct RangeCursor::Seek {
    RangeCursor cursor;
    bool flag;
};

// The leaf a range's front stands in, decoded once when the front arrives:
// stepping to the next pair then reads at most two offsets and checks the
// ranges against the page, as LeafReader::entry_ranges does, without building
// a reader per pair. Pairs from `stop` on are left to the general path (the
// leaf's end, or the range's end when the back stands in the same leaf).
// Decoding once is sound because the front's page reference keeps the bytes
// as they are: a page buffer is written only by its sole holder.
class LeafPairs {
public:
    // Hands out nothing.
    LeafPairs() noexcept = default;

    // Every pair of the leaf, or none of a leaf whose offset tables do not
    // fit its page (LeafReader reads such a leaf pair by pair).
    LeafPairs(Bytes page, const TreeLayout& layout) noexcept {
        if (page.size() < 4) return;
        const std::size_t n = load_u16(page.data() + 2);
        const FixedWidth key_width = layout.key_width();
        data_start_ = leaf_data_start(n, key_width, layout.value_width);
        if (n == 0 || data_start_ > page.size()) return;
        bytes_ = page.data();
        size_ = page.size();
        fixed_keys_ = key_width.has_value();
        fixed_values_ = layout.value_width.has_value();
        key_width_ = key_width.value_or(0);
        value_width_ = layout.value_width.value_or(0);
        value_offsets_ = 4 + (fixed_keys_ ? 0 : 4 * n);
        key_section_end_ = key_end(n - 1);
        stop_ = n;
    }

    std::size_t stop() const noexcept { return stop_; }
    // Hands out no pair from `stop` on.
    void stop_at(std::size_t stop) noexcept {
        if (stop < stop_) stop_ = stop;
    }

    // Where key and value of pair i < stop() lie; none when either range
    // leaves the page or runs backwards.
    std::optional<EntryRanges> ranges(std::size_t i) const noexcept {
        const std::size_t key_start =
            fixed_keys_ ? data_start_ + i * key_width_ : (i == 0 ? data_start_ : offset(4 + 4 * (i - 1)));
        const std::size_t value_start = fixed_values_ ? key_section_end_ + i * value_width_
                                        : i == 0      ? key_section_end_
                                                      : offset(value_offsets_ + 4 * (i - 1));
        const std::size_t end_of_key = key_end(i);
        const std::size_t value_end =
            fixed_values_ ? value_start + value_width_ : offset(value_offsets_ + 4 * i);
        if (key_start > end_of_key || end_of_key > size_ || value_start > value_end || value_end > size_)
            [[unlikely]] {
            return std::nullopt;
        }
        return EntryRanges{{key_start, end_of_key}, {value_start, value_end}};
    }

private:
    // Offsets lie in the tables before data_start_, which the constructor
    // found within the page.
    std::size_t offset(std::size_t at) const noexcept { return load_u32(bytes_ + at); }
    std::size_t key_end(std::size_t i) const noexcept {
        return fixed_keys_ ? data_start_ + (i + 1) * key_width_ : offset(4 + 4 * i);
    }

    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t stop_ = 0;
    std::size_t data_start_ = 0;
    std::size_t value_offsets_ = 0;
    std::size_t key_section_end_ = 0;
    std::size_t key_width_ = 0;
    std::size_t value_width_ = 0;
    bool fixed_keys_ = false;
    bool fixed_values_ = false;
};

// One pair handed out by a range: its leaf page (a counted reference, valid
// after the range moved on) and where key and value lie in it.
struct RangeEntry {
    Page page;
    ByteRange key_range;
    ByteRange value_range;

    Bytes key() const noexcept { return page.memory().subspan(key_range.start, key_range.size()); }
    Bytes value() const noexcept { return page.memory().subspan(value_range.start, value_range.size()); }
};

class RangeIter {
public:
    // A range that answers nothing.
    RangeIter() = default;

    // Every pair of the tree rooted at `root` (none: an empty tree).
    static std::expected<RangeIter, StorageError> new_full(std::optional<PageNumber> root,
                                                           const TreeLayout& layout,
                                                           std::shared_ptr<TreePages> mem, ReadHint hint);
    // The pairs with key < end.
    static std::expected<RangeIter, StorageError> new_upto(Bytes end, std::optional<PageNumber> root,
                                                           const TreeLayout& layout,
                                                           std::shared_ptr<TreePages> mem, ReadHint hint);
    // The pairs with start <= key < end.
    static std::expected<RangeIter, StorageError> new_between(Bytes start, Bytes end,
                                                              std::optional<PageNumber> root,
                                                              const TreeLayout& layout,
                                                              std::shared_ptr<TreePages> mem, ReadHint hint);
    // The pairs with start <= key <= end; with `exhausted` the end itself is
    // left out (start <= key < end).
    static std::expected<RangeIter, StorageError> new_between_inclusive(
        Bytes start, Bytes end, bool exhausted, std::optional<PageNumber> root, const TreeLayout& layout,
        std::shared_ptr<TreePages> mem, ReadHint hint);

    // The next pair, nothing once the range is done, or the error of a page
    // read (after which the range is done).
    std::expected<std::optional<RangeEntry>, StorageError> next();

    // The same step without a page reference of its own: where the next
    // pair's key and value lie in front().page(), valid until the range moves
    // again. Inline for the common case, the next pair of the same leaf.
    std::expected<std::optional<EntryRanges>, StorageError> next_ranges() {
        const std::size_t index = front_.index() + 1;
        if (index < leaf_.stop()) [[likely]] {
            if (const std::optional<EntryRanges> ranges = leaf_.ranges(index)) [[likely]] {
                front_.move_within_leaf(index);
                return *ranges;
            }
        }
        return next_ranges_general();
    }

    const RangeCursor& front() const noexcept { return front_; }
    const RangeCursor& back() const noexcept { return back_; }
    bool front_pending() const noexcept { return front_pending_; }
    bool back_included() const noexcept { return back_included_; }

private:
    void finish() noexcept;
    // Whether both cursors stand in one leaf.
    bool same_leaf() const noexcept {
        return front_.is_leaf() && back_.is_leaf() && front_.page().page_number == back_.page().page_number;
    }
    // Every other step: off the leaf, the first pair, the range's end, a pair
    // the fast path could not read. Arms leaf_ for the leaf it stops in.
    std::expected<std::optional<EntryRanges>, StorageError> next_ranges_general();
    std::expected<void, StorageError> place_between(Bytes start, Bytes end, bool end_inclusive,
                                                    PageNumber root, const TreeLayout& layout,
                                                    TreePages& mem);

    // Released in reverse: the front, then the back, then the page manager.
    std::shared_ptr<TreePages> mem_;
    RangeCursor back_;
    RangeCursor front_;
    // The front's leaf, while the front stands on a pair it has handed out.
    LeafPairs leaf_;
    bool front_pending_ = false;
    bool back_included_ = false;
    ReadHint read_hint_ = ReadHint::MaybeDirty;
};

// Visits every page of a tree once: a branch before its children, children
// first to last.
class TreePageWalk {
public:
    static std::expected<TreePageWalk, StorageError> create(PageNumber root, const TreeLayout& layout,
                                                            std::shared_ptr<TreePages> mem, ReadHint hint);

    // The next page, nothing when every page has been answered, or an error
    // (after which the walk is over).
    std::expected<std::optional<PageNumber>, StorageError> next();

private:
    TreePageWalk(RangeCursor position, std::shared_ptr<TreePages> mem, ReadHint hint)
        : mem_(std::move(mem)), position_(std::move(position)), read_hint_(hint) {}

    std::shared_ptr<TreePages> mem_;
    RangeCursor position_;
    ReadHint read_hint_;
};

}  // namespace tarvek::engine
