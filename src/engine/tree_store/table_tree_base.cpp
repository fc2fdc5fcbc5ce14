/*
 * Converts table definitions to and from their stored byte record, builds fresh definitions,
 * checks a stored definition against the kind and types a caller asks for, and walks the pages of
 * the table a definition describes. to_bytes writes a fixed-size header followed by the key type
 * name and then the value type name. from_bytes reads the same layout back through RecordReader,
 * which aborts on any truncated read instead of returning an error. check_table_definition runs
 * check_table_type_and_alignment first and then compares the type names and widths. The page
 * walkers build a RawTree from the root and widths, then choose the plain or multimap traversal by
 * table kind.
 */
#include "engine/tree_store/table_tree_base.hpp"

#include <limits>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/page_visitors.hpp"
#include "engine/tree_store/raw_tree.hpp"

namespace tarvek::engine {

namespace {

// Aborts the process for sizes above 4294967295 instead of silently truncating them in the 32-bit
// fields of the record.
std::uint32_t to_u32(std::size_t v) {
    fatal_unless(v <= std::numeric_limits<std::uint32_t>::max(), "table definition field exceeds 32 bits");
    return static_cast<std::uint32_t>(v);
}

// Bounds-checked reads from a definition record.
class RecordReader {
public:
    explicit RecordReader(Bytes record) : record_(record) {}

    // The test is written as `len <= size - offset` so it cannot overflow. For example, u32(60) on
    // a 60-byte record passes `60 <= 60`, then fails `4 <= 0` and aborts.
    Bytes span(std::size_t offset, std::size_t len) const {
        fatal_unless(offset <= record_.size() && len <= record_.size() - offset,
                     "table definition is truncated");
        return record_.subspan(offset, len);
    }
    std::uint8_t u8(std::size_t offset) const { return span(offset, 1)[0]; }
    std::uint32_t u32(std::size_t offset) const { return load_u32(span(offset, 4).data()); }
    std::uint64_t u64(std::size_t offset) const { return load_u64(span(offset, 8).data()); }
    // The width is a one-byte flag followed by a u32. When the flag is 0 the u32 is ignored, so a
    // missing width always occupies the same five bytes.
    FixedWidth width(std::size_t flag_offset) const {
        if (u8(flag_offset) == 0) return std::nullopt;
        return u32(flag_offset + 1);
    }

private:
    Bytes record_;
};

void append_width(std::vector<std::uint8_t>& out, FixedWidth width) {
    // Writes 0 as the width when there is none, so the record length never depends on which widths
    // are present.
    out.push_back(width ? 1 : 0);
    append_le<std::uint32_t>(out, width ? to_u32(*width) : 0);
}

TableError type_changed(const TypeName& name, std::size_t alignment, FixedWidth width) {
    return TableError::TypeDefinitionChanged{name, alignment,
                                             width ? std::optional<std::uint64_t>(*width) : std::nullopt};
}

}  // namespace

std::vector<std::uint8_t> TableDefinition::to_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(TABLE_DEFINITION_FIXED_SIZE + key_type.stored_size() + value_type.stored_size());
    // The kind is stored as the enum value plus 3. This round-trips through from_bytes only if
    // Normal is 0 and Multimap is 1.
    out.push_back(static_cast<std::uint8_t>(table_type) + 3);
    append_le<std::uint64_t>(out, table_length);
    out.push_back(table_root ? 1 : 0);
    // A missing root still takes a zero-filled header slot, which keeps every later field at a
    // fixed offset.
    std::array<std::uint8_t, TREE_HEADER_SIZE> root{};
    if (table_root) root = table_root->to_bytes();
    out.insert(out.end(), root.begin(), root.end());
    append_width(out, fixed_key_width);
    append_width(out, fixed_value_width);
    append_le<std::uint32_t>(out, to_u32(key_alignment));
    append_le<std::uint32_t>(out, to_u32(value_alignment));
    append_le<std::uint32_t>(out, to_u32(key_type.stored_size()));
    key_type.append_stored(out);
    value_type.append_stored(out);
    return out;
}

TableDefinition TableDefinition::from_bytes(Bytes record) {
    const RecordReader in(record);
    TableDefinition d;
    // Kind bytes 1 and 2 abort as legacy records. Any other value besides 3 and 4 aborts as
    // unreachable.
    switch (in.u8(0)) {
        case 3:
            d.table_type = TableType::Normal;
            break;
        case 4:
            d.table_type = TableType::Multimap;
            break;
        case 1:
        case 2:
            fatal("assertion failed: !legacy");
        default:
            fatal("internal error: entered unreachable code");
    }
    d.table_length = in.u64(1);
    // The offsets below assume the layout from to_bytes: the root at 10, the widths at 42 and 47,
    // the alignments at 52 and 56, and the key type length at 60. They line up only when
    // TREE_HEADER_SIZE is 32.
    if (in.u8(9) != 0) d.table_root = TreeHeader::load(in.span(10, TREE_HEADER_SIZE).data());
    d.fixed_key_width = in.width(42);
    d.fixed_value_width = in.width(47);
    d.key_alignment = in.u32(52);
    d.value_alignment = in.u32(56);
    const std::size_t key_len = in.u32(60);
    d.key_type = TypeName::from_bytes(in.span(TABLE_DEFINITION_FIXED_SIZE, key_len));
    const std::size_t value_at = TABLE_DEFINITION_FIXED_SIZE + key_len;
    // The value type name has no stored length and takes every byte left in the record after the
    // key type.
    d.value_type = TypeName::from_bytes(in.span(value_at, record.size() - value_at));
    return d;
}

TableDefinition new_table_definition(TableType table_type, std::optional<TreeHeader> root,
                                     std::uint64_t table_length, const TableTypes& types) {
    // Both alignments are set to 1, which is the only value check_table_type_and_alignment
    // accepts.
    return TableDefinition{table_type,
                           table_length,
                           root,
                           types.key_width,
                           types.value_width,
                           1,
                           1,
                           TypeName::internal(types.key.name),
                           TypeName::internal(types.value.name)};
}

std::expected<void, TableError> check_table_type_and_alignment(const TableDefinition& definition,
                                                               TableType table_type, std::string_view name) {
    if (definition.table_type == TableType::Multimap && table_type == TableType::Normal) {
        return std::unexpected(TableError::TableIsMultimap{std::string(name)});
    }
    if (definition.table_type == TableType::Normal && table_type == TableType::Multimap) {
        return std::unexpected(TableError::TableIsNotMultimap{std::string(name)});
    }
    // Any alignment other than 1 is reported as a changed type definition. The error carries the
    // stored alignment and width.
    if (definition.key_alignment != 1) {
        return std::unexpected(
            type_changed(definition.key_type, definition.key_alignment, definition.fixed_key_width));
    }
    if (definition.value_alignment != 1) {
        return std::unexpected(
            type_changed(definition.value_type, definition.value_alignment, definition.fixed_value_width));
    }
    return {};
}

std::expected<void, TableError> check_table_definition(const TableDefinition& definition,
                                                       TableType table_type, std::string_view name,
                                                       const TableTypes& types) {
    if (auto checked = check_table_type_and_alignment(definition, table_type, name); !checked) return checked;
    // Names are compared before widths. A name mismatch therefore reports TableTypeMismatch even
    // when the widths differ too.
    if (definition.key_type != types.key || definition.value_type != types.value) {
        return std::unexpected(
            TableError::TableTypeMismatch{std::string(name), definition.key_type, definition.value_type});
    }
    // A width mismatch is reported under the requested type's name, with the stored alignment and
    // width.
    if (definition.fixed_key_width != types.key_width) {
        return std::unexpected(type_changed(types.key, definition.key_alignment, definition.fixed_key_width));
    }
    if (definition.fixed_value_width != types.value_width) {
        return std::unexpected(
            type_changed(types.value, definition.value_alignment, definition.fixed_value_width));
    }
    return {};
}

std::expected<void, StorageError> visit_table_definition_pages(
    const TableDefinition& definition, std::shared_ptr<TreePages> mem, ReadHint hint,
    const std::function<void(PageNumber)>& visitor) {
    // A table with no root has no pages, so nothing is visited and the call succeeds.
    if (!definition.table_root) return {};
    const RawTree table = RawTree{definition.table_root, definition.fixed_key_width,
                                  definition.fixed_value_width, std::move(mem), hint};
    if (definition.table_type == TableType::Multimap) return visit_multimap_table_pages(table, visitor);
    // A plain table is walked from its single root page. Multimap tables use their own traversal,
    // which also reaches their nested value trees.
    const PageNumber root[] = {definition.table_root->root};
    return visit_table_pages(table, root, visitor);
}

std::expected<void, StorageError> collect_table_definition_pages(const TableDefinition& definition,
                                                                 std::shared_ptr<TreePages> mem,
                                                                 ReadHint hint,
                                                                 std::vector<PageNumber>& pages) {
    // Pages are appended to `pages`, and a rootless table leaves it unchanged.
    if (!definition.table_root) return {};
    const RawTree table = RawTree{definition.table_root, definition.fixed_key_width,
                                  definition.fixed_value_width, std::move(mem), hint};
    if (definition.table_type == TableType::Multimap) return collect_multimap_table_pages(table, pages);
    const PageNumber root[] = {definition.table_root->root};
    return collect_table_pages(table, root, pages);
}

}  // namespace tarvek::engine
