#pragma once

// The conversions of the stored records (records.hpp) to and from the protobuf
// messages they are stored and sent as.
//
// Decoding a stored message from bytes is decode_message<wire::WireBuildRecord>
// (and so on, strict_decode.hpp); the tag byte in front of a table value is
// handled by row_encoding.hpp. Conversions from a message fail only where the
// plain value is narrower than the message: digests must hold exactly 32 bytes
// and event kinds must be known.

#include <expected>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "tarvek_daemon.pb.h"
#include "wire/records.hpp"
#include "wire/wire_error.hpp"

namespace tarvek {

// A 32-byte digest from a bytes field; InvalidShaLength unless it holds exactly 32 bytes.
std::expected<Sha256Digest, WireError> digest_from_wire(std::string_view bytes);
// The 32 bytes of a digest as a bytes field.
std::string digest_to_wire(const Sha256Digest& digest);

wire::WireBuildRecord to_wire(const BuildRecord& record);
BuildRecord from_wire(wire::WireBuildRecord message);

wire::WireEvent to_wire(const DaemonEvent& event);
// UnknownEventKind when the stored kind is above 3.
std::expected<DaemonEvent, WireError> from_wire(wire::WireEvent message);

wire::WireCookKey to_wire(const CookKey& key);
// InvalidShaLength unless recipe_hash holds 32 bytes.
std::expected<CookKey, WireError> from_wire(wire::WireCookKey message);

wire::WireCookEntry to_wire(const CookEntry& entry);
// InvalidShaLength unless sha256 holds 32 bytes.
std::expected<CookEntry, WireError> from_wire(wire::WireCookEntry message);

wire::WireVellowDaemonLink to_wire(const VellowDaemonLink& link);
VellowDaemonLink from_wire(wire::WireVellowDaemonLink message);

}  // namespace tarvek
