#pragma once

// What both ends of an identity probe share: the nonce a probe request
// carries and its answer echoes, and the deadline of one probe. The prober's
// side is endpoint_probe.hpp, the daemon's identity_probe.hpp.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvek::broker {

inline constexpr std::size_t PROBE_NONCE_LEN = 32;
using ProbeNonce = std::array<std::uint8_t, PROBE_NONCE_LEN>;

// How long a probe may take from its header to the end of the answer: the
// prober waits no longer for the answer, and the daemon gives a probe no
// longer to arrive and be answered.
inline constexpr std::chrono::milliseconds PROBE_DEADLINE{500};

}  // namespace tarvek::broker
