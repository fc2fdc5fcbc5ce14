#pragma once

// Typed tables: the handles through which callers read and write one named
// table whose key and value types are fixed at compile time.
//
//   Table<K, V>          writable, inside a WriteTransaction. Its changes live
//                        in its own root until it is dropped, which stages the
//                        root in the transaction's directory; drop it before
//                        the transaction commits or aborts.
//   ReadOnlyTable<K, V>  inside a ReadTransaction; keeps that transaction's
//                        snapshot registered for as long as it lives, even
//                        after the transaction itself is gone.
//   TableRange<K, V>     every entry of a ReadOnlyTable in key order, each a
//                        TableEntry<K, V> (its key and value read in place),
//                        or visited in place with for_each.
//
// Opening checks the types against the table's stored definition, so a table
// created with one pair of types cannot be opened with another.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/database/transactions.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_iters.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/vocabulary/file_format.hpp"

namespace tarvek::engine {

// The insert limits, in the order they are checked: value, key, both.
inline std::expected<void, StorageError> check_insert_lengths(std::uint64_t key_length,
                                                              std::uint64_t value_length) {
    if (value_length > MAX_VALUE_LENGTH)
        return std::unexpected(StorageError(StorageError::ValueTooLarge{value_length}));
    if (key_length > MAX_VALUE_LENGTH)
        return std::unexpected(StorageError(StorageError::ValueTooLarge{key_length}));
    if (key_length + value_length > MAX_PAIR_LENGTH) {
        return std::unexpected(StorageError(StorageError::ValueTooLarge{key_length + value_length}));
    }
    return {};
}

namespace detail {

// Types the answer of an untyped lookup, moving its guard once.
template <ValueCodec V>
std::expected<std::optional<ValueGuard<V>>, StorageError> typed(
    std::expected<std::optional<RawValueGuard>, StorageError>&& raw) {
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::nullopt;
    return std::expected<std::optional<ValueGuard<V>>, StorageError>(std::in_place, std::in_place,
                                                                     std::move(**raw));
}

}  // namespace detail

template <KeyCodec K, ValueCodec V>
class Table {
public:
    using Key = typename K::Value;
    using Value = typename V::Value;
    using Guard = ValueGuard<V>;

    Table(Table&& other) noexcept
        : name_(std::move(other.name_)),
          tree_(std::move(other.tree_)),
          transaction_(std::move(other.transaction_)) {}
    Table& operator=(Table&&) = delete;
    ~Table() noexcept(false) {
        if (transaction_ != nullptr) transaction_->close_table(name_, tree_.root());
    }

    const std::string& name() const noexcept { return name_; }

    // Stores the pair; gives the value the key held before, if any.
    std::expected<std::optional<Guard>, StorageError> insert(const Key& key, const Value& value) {
        const auto key_bytes = K::to_bytes(key);
        const auto value_bytes = V::to_bytes(value);
        const Bytes k(key_bytes.data(), key_bytes.size());
        const Bytes v(value_bytes.data(), value_bytes.size());
        if (auto ok = check_insert_lengths(k.size(), v.size()); !ok)
            return std::unexpected(std::move(ok.error()));
        return detail::typed<V>(tree_.insert(k, v));
    }

    // The value as this transaction has changed it so far.
    std::expected<std::optional<Guard>, StorageError> get(const Key& key) const {
        const auto key_bytes = K::to_bytes(key);
        return detail::typed<V>(tree_.get(Bytes(key_bytes.data(), key_bytes.size())));
    }

    // Removes the key; gives the removed value. Release the guard before the
    // table is used again.
    std::expected<std::optional<Guard>, StorageError> remove(const Key& key) {
        const auto key_bytes = K::to_bytes(key);
        return detail::typed<V>(tree_.remove(Bytes(key_bytes.data(), key_bytes.size())));
    }

    // The number of entries.
    std::uint64_t len() const noexcept { return tree_.root() ? tree_.root()->length : 0; }

private:
    friend class WriteTransaction;
    Table(std::string name, MutableTree tree, std::shared_ptr<detail::WriteState> transaction)
        : name_(std::move(name)), tree_(std::move(tree)), transaction_(std::move(transaction)) {}

    std::string name_;
    MutableTree tree_;
    std::shared_ptr<detail::WriteState> transaction_;
};

// The key or the value of a TableEntry, read in place in the entry's page.
template <ValueCodec C>
class EntryPart {
public:
    explicit EntryPart(Bytes bytes) noexcept : bytes_(bytes) {}

    // The decoded value (a view into the page for strings and byte strings).
    typename C::Value value() const { return C::from_bytes(bytes_); }
    Bytes bytes() const noexcept { return bytes_; }

private:
    Bytes bytes_;
};

// One entry of a TableRange, its key in `first` and its value in `second`.
// One counted reference to the leaf serves both, so the entry stays readable
// after the range has moved on.
template <KeyCodec K, ValueCodec V>
class TableEntry {
public:
    // The pair whose key and value lie at `ranges` in `page`, which the
    // caller has checked lie within it.
    TableEntry(const Page& page, const EntryRanges& ranges) noexcept
        : page_(page),
          first(page_.memory().subspan(ranges.key.start, ranges.key.size())),
          second(page_.memory().subspan(ranges.value.start, ranges.value.size())) {}

private:
    // Declared first: the parts below point into its bytes, which stay where
    // they are however the entry is moved or copied.
    Page page_;

public:
    EntryPart<K> first;
    EntryPart<V> second;
};

template <KeyCodec K, ValueCodec V>
class TableRange {
public:
    using Entry = TableEntry<K, V>;

    // The next entry in ascending key order; none after the last.
    std::expected<std::optional<Entry>, StorageError> next() {
        auto ranges = iter_.next_ranges();
        if (!ranges) [[unlikely]]
            return std::unexpected(std::move(ranges.error()));
        if (!*ranges) return std::nullopt;
        return std::expected<std::optional<Entry>, StorageError>(std::in_place, std::in_place,
                                                                 iter_.front().page(), **ranges);
    }

    // Calls visit(key, value) with each entry left, in ascending key order,
    // until visit returns false; next() then goes on after the last entry
    // visited. The parts are read in place in the range's own leaf and are
    // valid only during the call: no page reference is counted for them,
    // which makes this the cheaper way through entries that need not be kept.
    // visit must not use the range.
    template <class Visit>
    std::expected<void, StorageError> for_each(Visit&& visit) {
        for (;;) {
            auto ranges = iter_.next_ranges();
            if (!ranges) [[unlikely]]
                return std::unexpected(std::move(ranges.error()));
            if (!*ranges) return {};
            const Bytes page = iter_.front().page().memory();
            const EntryPart<K> key(page.subspan((*ranges)->key.start, (*ranges)->key.size()));
            const EntryPart<V> value(page.subspan((*ranges)->value.start, (*ranges)->value.size()));
            if (!visit(key, value)) return {};
        }
    }

private:
    template <KeyCodec, ValueCodec>
    friend class ReadOnlyTable;
    TableRange(RangeIter iter, TransactionGuardRef guard)
        : guard_(std::move(guard)), iter_(std::move(iter)) {}

    // Released first: the cursors, then the transaction's registration.
    TransactionGuardRef guard_;
    RangeIter iter_;
};

template <KeyCodec K, ValueCodec V>
class ReadOnlyTable {
public:
    using Key = typename K::Value;
    using Guard = ValueGuard<V>;

    const std::string& name() const noexcept { return name_; }

    std::expected<std::optional<Guard>, StorageError> get(const Key& key) const {
        const auto key_bytes = K::to_bytes(key);
        return detail::typed<V>(tree_.get(Bytes(key_bytes.data(), key_bytes.size())));
    }

    std::expected<TableRange<K, V>, StorageError> iter() const {
        std::optional<PageNumber> root;
        if (tree_.header()) root = tree_.header()->root;
        auto iter = RangeIter::new_full(root, tree_.layout(), tree_.page_manager(), ReadHint::Clean);
        if (!iter) return std::unexpected(std::move(iter.error()));
        return TableRange<K, V>(std::move(*iter), tree_.transaction_guard());
    }

    // The number of entries.
    std::uint64_t len() const noexcept { return tree_.header() ? tree_.header()->length : 0; }

private:
    friend class ReadTransaction;
    ReadOnlyTable(TreeReader tree, std::string name) : tree_(std::move(tree)), name_(std::move(name)) {}

    // The reader holds the transaction's guard: the snapshot stays pinned.
    TreeReader tree_;
    std::string name_;
};

template <KeyCodec K, ValueCodec V>
std::expected<Table<K, V>, TableError> WriteTransaction::open_table(std::string_view name,
                                                                    SourceLocation location) {
    auto tree = state_->open_user_table(name, table_types_of<K, V>(), tree_layout_of<K, V>(), location);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return Table<K, V>(std::string(name), std::move(*tree), state_);
}

template <KeyCodec K, ValueCodec V>
std::expected<ReadOnlyTable<K, V>, TableError> ReadTransaction::open_table(std::string_view name) const {
    auto definition = tree_.get_table(name, TableType::Normal, table_types_of<K, V>());
    if (!definition) return std::unexpected(std::move(definition.error()));
    if (!*definition) return std::unexpected(TableError(TableError::TableDoesNotExist{std::string(name)}));
    auto reader = TreeReader::create((*definition)->table_root, ReadHint::Clean, guard(),
                                     pages_->tree_pages(), tree_layout_of<K, V>());
    if (!reader) return std::unexpected(TableError(std::move(reader.error())));
    return ReadOnlyTable<K, V>(std::move(*reader), std::string(name));
}

}  // namespace tarvek::engine
