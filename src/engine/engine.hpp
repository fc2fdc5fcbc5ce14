#pragma once

// The engine's public face: everything a user of the embedded database
// includes. Open or create a database with DatabaseBuilder, begin read and
// write transactions on it, open typed tables (key and value codecs from
// types.hpp) inside them, and commit. Every failure is a value of one of the
// error types in error.hpp; a damaged file or a broken invariant is a fatal
// assertion.

#include "engine/db.hpp"
#include "engine/error.hpp"
#include "engine/table.hpp"
#include "engine/transactions.hpp"
#include "engine/types.hpp"
