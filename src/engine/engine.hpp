#pragma once

// The engine's public face: all that a user of the embedded database
// includes. Code outside src/engine/ includes nothing else of the engine (the
// build's layering check refuses it).
//
//   DatabaseBuilder, Database      open or create a database file; begin
//                                  transactions (database/db.hpp)
//   ReadTransaction,               a snapshot to read, or the one writer;
//   WriteTransaction               commit() or abort() (database/transactions.hpp)
//   Table, ReadOnlyTable,          typed tables opened inside a transaction
//   TableRange, TableEntry         (database/table.hpp)
//   U64, I64, Str, ByteStr, Unit   key and value codecs; a type of one's own
//                                  follows the KeyCodec / ValueCodec concepts
//                                  (vocabulary/types.hpp)
//   DatabaseError, TransactionError,
//   CommitError, TableError,       the failures, as values: display() for
//   StorageError                   people, debug() for logs (vocabulary/error.hpp)
//
// Damage the engine checks for is an error value, StorageError::Corrupted
// (inside the error of the call): a header of an unknown version or with both
// commit slots failing, a region layout, page size or length the file does not
// match, a page number outside the file, a saved allocator state or system
// table that breaks its form, node checksums or layouts that repair cannot
// verify. Damage met inside pages already trusted (offsets outside a node, a
// stored key or value that breaks its type, a malformed savepoint record, a
// tree whose pages form a cycle) is a fatal assertion (base/fatal.hpp), as is
// any broken invariant.

#include "engine/database/db.hpp"
#include "engine/database/table.hpp"
#include "engine/database/transactions.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/types.hpp"
