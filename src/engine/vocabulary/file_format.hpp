#pragma once

// The database file, byte by byte, and the constants that fix its format.
// Every constant of the stored form is defined here once; the code that
// reads and writes a record includes this header, and the record's own
// header repeats its byte table next to the code (named on the right).
//
// The file (all integers little-endian):
//
//   [0, page_size)          the header page: the database header in its first
//                           320 bytes, zeros after it         page_store/header.hpp
//     0    9  magic "qorm" 1A 0A A9 0D 0A
//     9    1  flags (primary slot, recovery required, two-phase commit)
//    10   54  page size and region geometry, then zeros
//    64  128  commit slot 0                                  (COMMIT_SLOTS_OFFSET)
//   192  128  commit slot 1
//
//   then regions, back to back: each holds `region_header_pages` pages (a new
//   file writes 0) and then its data pages; every region but the last holds
//   `region_max_data_pages` data pages, the last may be shorter
//                                                            page_store/layout.hpp
//
//   A data page run of order k is page_size << k bytes, addressed by a
//   PageNumber (region, index, order), packed into a u64 in stored records
//                                                            vocabulary/page_number.hpp
//
// What the data pages hold, every kind of record the file stores:
//
//   B-tree nodes            byte 0 is the node kind: NODE_LEAF or NODE_BRANCH
//                                                            tree_store/leaf_reader.hpp
//                                                            tree_store/branch_reader.hpp
//   tree roots              TreeHeader, 32 bytes: root page, its checksum,
//                           entry count                     vocabulary/tree_header.hpp
//   checksums               XXH3-128, seed 0, low half first vocabulary/xxh3.hpp
//   table definitions       the directory's value per table name
//                                                            tree_store/table_tree_base.hpp
//   multimap collections    kind byte, then a sub-tree's TreeHeader
//                                                            tree_store/multimap_collection.hpp
//   system table keys       allocator-state keys, page-list keys, savepoint
//                           ids                             vocabulary/engine_keys.hpp
//   page lists              u16 count, then packed page numbers
//                                                            vocabulary/engine_keys.hpp
//   allocator state         region tracker and buddy allocator bitmaps
//                                                            page_store/region.hpp
//   persistent savepoints   50 bytes                         page_store/savepoint.hpp
//
// The data tree's directory holds the user tables; the system tree's holds
// the system tables named below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvek::engine {

// ---- the header page --------------------------------------------------------

inline constexpr std::array<std::uint8_t, 9> MAGICNUMBER = {'q', 'o', 'r', 'm', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
// Bytes of the database header at the start of the header page.
inline constexpr std::size_t DB_HEADER_SIZE = 320;
// Commit slot 0 starts here; slot 1 follows it.
inline constexpr std::size_t COMMIT_SLOTS_OFFSET = 64;
inline constexpr std::size_t COMMIT_SLOT_SIZE = 128;
// The version byte of the commit slots this engine writes.
inline constexpr std::uint8_t FILE_FORMAT_VERSION = 3;

// ---- pages and trees ---------------------------------------------------------

// Byte 0 of every B-tree node.
inline constexpr std::uint8_t NODE_LEAF = 1;
inline constexpr std::uint8_t NODE_BRANCH = 2;
inline constexpr std::size_t PAGE_CHECKSUM_SIZE = 16;
// The stored form of a tree root.
inline constexpr std::size_t TREE_HEADER_SIZE = 32;

// ---- records -----------------------------------------------------------------

// A table definition up to its stored key type name.
inline constexpr std::size_t TABLE_DEFINITION_FIXED_SIZE = 64;
// Kind bytes of a multimap collection record, and the size of a sub-tree one.
inline constexpr std::uint8_t COLLECTION_INLINE = 1;
inline constexpr std::uint8_t COLLECTION_SUBTREE = 3;
inline constexpr std::size_t SUBTREE_COLLECTION_SIZE = 1 + TREE_HEADER_SIZE;
inline constexpr std::size_t SERIALIZED_SAVEPOINT_SIZE = 50;
inline constexpr std::uint8_t SAVEPOINT_FORMAT_VERSION = 3;

// The longest key or value (3 GiB), and the longest key and value together.
inline constexpr std::uint64_t MAX_VALUE_LENGTH = 0xC0000000ull;
inline constexpr std::uint64_t MAX_PAIR_LENGTH = 0xF0000000ull;

// ---- system tables -----------------------------------------------------------

inline constexpr std::string_view ALLOCATOR_STATE_TABLE = "allocator_state";
inline constexpr std::string_view NEXT_SAVEPOINT_TABLE = "next_savepoint_id";
inline constexpr std::string_view SAVEPOINT_TABLE = "persistent_savepoints";
inline constexpr std::string_view DATA_FREED_TABLE = "data_pages_unreachable";
inline constexpr std::string_view DATA_ALLOCATED_TABLE = "data_pages_allocated";
inline constexpr std::string_view SYSTEM_FREED_TABLE = "system_pages_unreachable";

// Room in one page-list value: the freed-page lists a table writes as it
// closes hold up to 200 page numbers, the lists a commit writes up to 400.
inline constexpr std::size_t FREED_PAGES_PER_ENTRY = 200;
inline constexpr std::size_t COMMIT_PAGES_PER_ENTRY = 400;

}  // namespace tarvek::engine
