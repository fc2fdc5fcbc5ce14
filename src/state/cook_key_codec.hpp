#pragma once

// The stored form of a cook index key. A key of cook_index_v2 is the bare
// encoding of the key as a WireCookKey, without a tag byte:
//
//   0A 20 <32 bytes recipe_hash>
//   then for each of target_triple (12), profile (1A), channel (22),
//   rustc_version (2A) that is not empty: the field byte, the byte length as a
//   varint, the UTF-8 bytes
//
// so 34 bytes plus, per non-empty string, 1 + varint length + string length.
// Empty strings are left out, equal keys give equal bytes, and the table's
// byte order sorts entries by recipe hash first.

#include <cstdint>
#include <span>
#include <vector>

#include "state/state_store.hpp"
#include "wire/records.hpp"

namespace tarvek {

// The stored key bytes of `key`, in a buffer of exactly their size.
std::vector<std::uint8_t> encode_cook_key(const CookKey& key);

// A stored key read back. Fails with an Io error of kind InvalidData holding
// the decoder's text when the bytes are not a WireCookKey, or "invalid
// SHA-256 length on the wire: expected 32 bytes, got N" when the recipe hash
// does not hold 32 bytes.
DbResult<CookKey> decode_cook_key(std::span<const std::uint8_t> bytes);

}  // namespace tarvek
