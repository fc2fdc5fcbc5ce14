/*
 * Builds Unix-user SIDs byte by byte, and the current user's SID from the effective uid.
 */
#include "platform/user_identity.hpp"

#include <unistd.h>

namespace tarvek::platform {

std::vector<std::uint8_t> unix_user_sid(std::uint32_t uid) {
    // S-1-22-1-<uid>: revision 1, two sub-authorities, authority 22.
    std::vector<std::uint8_t> sid{1, 2, 0, 0, 0, 0, 0, 22};
    for (const std::uint32_t sub : {std::uint32_t{1}, uid}) {
        // Each sub-authority is written low byte first: uid 1000 (0x3E8) becomes E8 03 00 00,
        // which makes 16 bytes in all.
        for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<std::uint8_t>(sub >> shift));
    }
    return sid;
}

std::vector<std::uint8_t> current_user_sid() {
    return unix_user_sid(static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace tarvek::platform
