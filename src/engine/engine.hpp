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
// A damaged file that the engine cannot repair, or a broken invariant, is a
// fatal assertion (base/fatal.hpp), never an error value.

#include "engine/database/db.hpp"
#include "engine/database/table.hpp"
#include "engine/database/transactions.hpp"
#include "engine/vocabulary/error.hpp"
#include "engine/vocabulary/types.hpp"
