#pragma once

// Table definitions: the record a table directory stores under each table's
// name. It says whether the table is plain or multimap, where its B-tree's
// root is, how many entries it holds and which key and value types it was
// created with (stored name, fixed width, alignment). Opening a table checks
// the stored record against the types the caller asks for, so the record and
// the stored type names are part of the file format.
//
// Record (little-endian, no gaps):
//    0  u8    table type + 3 (3 plain, 4 multimap)
//    1  u64   table_length
//    9  u8    1 when a root follows
//   10  32    root TreeHeader (zeros and ignored when absent)
//   42  u8    1 when the key has a fixed width      43  u32  key width
//   47  u8    1 when the value has a fixed width    48  u32  value width
//   52  u32   key alignment                         56  u32  value alignment
//   60  u32   k, length of the stored key type name
//   64  k     stored key type name
//   64+k ..   stored value type name, running to the end of the record
// Any non-zero flag byte reads as present.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/tree_store/tree_pages.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/file_format.hpp"
#include "engine/vocabulary/tree_header.hpp"
#include "engine/vocabulary/type_name.hpp"
#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

enum class TableType : std::uint8_t {
    Normal,
    Multimap,
};

struct TableDefinition {
    TableType table_type = TableType::Normal;
    // The root's entry count when there is a root, else 0.
    std::uint64_t table_length = 0;
    std::optional<TreeHeader> table_root;
    FixedWidth fixed_key_width;
    FixedWidth fixed_value_width;
    std::size_t key_alignment = 1;
    std::size_t value_alignment = 1;
    TypeName key_type;
    TypeName value_type;

    bool operator==(const TableDefinition&) const = default;

    std::vector<std::uint8_t> to_bytes() const;
    // A record that breaks the layout is a fatal assertion: type byte 1 or 2
    // "assertion failed: !legacy", any other unknown type byte "internal
    // error: entered unreachable code"; a truncated record or a bad name too.
    static TableDefinition from_bytes(Bytes record);
};

// The key and value types a caller opens a table with.
struct TableTypes {
    TypeName key;
    FixedWidth key_width;
    TypeName value;
    FixedWidth value_width;
};

template <ValueCodec T>
TypeName type_name_of() {
    return TypeName::internal(std::string(T::type_name));
}

template <KeyCodec K, ValueCodec V>
TableTypes table_types_of() {
    return TableTypes{type_name_of<K>(), K::fixed_width, type_name_of<V>(), V::fixed_width};
}

// A fresh definition for `types`: alignments 1, the types' widths and names.
TableDefinition new_table_definition(TableType table_type, std::optional<TreeHeader> root,
                                     std::uint64_t table_length, const TableTypes& types);

// The checks every directory look-up applies: the table's kind, then the
// stored key and value alignments (1 is the only one this engine knows).
std::expected<void, TableError> check_table_type_and_alignment(const TableDefinition& definition,
                                                               TableType table_type, std::string_view name);

// The full check of a typed open: kind and alignments, then the stored type
// names (a mismatch reports the stored names), then the fixed widths (a
// mismatch reports the asked type's name with the stored width).
std::expected<void, TableError> check_table_definition(const TableDefinition& definition,
                                                       TableType table_type, std::string_view name,
                                                       const TableTypes& types);

// Every page of the table a definition describes (for a multimap table also
// of its value sub-trees), read with `hint`; nothing for a table without
// root. The visitor form serves repair, the collecting form table deletion.
std::expected<void, StorageError> visit_table_definition_pages(
    const TableDefinition& definition, std::shared_ptr<TreePages> mem, ReadHint hint,
    const std::function<void(PageNumber)>& visitor);
std::expected<void, StorageError> collect_table_definition_pages(const TableDefinition& definition,
                                                                 std::shared_ptr<TreePages> mem,
                                                                 ReadHint hint,
                                                                 std::vector<PageNumber>& pages);

}  // namespace tarvek::engine
