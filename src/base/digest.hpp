#pragma once

// Hash functions with fixed parameters used across the daemon.

#include <array>
#include <cstdint>
#include <span>

namespace tarvek {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `data`.
Sha256Digest sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256, for inputs read in pieces (files).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::span<const std::uint8_t> data);
    Sha256Digest finish();

private:
    void* ctx_;
};

// SipHash-1-3 (one compression round, three finalisation rounds) with a key of
// 16 zero bytes, as a 64-bit number.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> data);

// The BLAKE3 digest of `data`, 32 bytes.
std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data);

}  // namespace tarvek
