/*
 * Names a cooked artifact's archive in the cook directory after the hex form of its digest.
 */
#include "state/cook_index.hpp"

#include "base/hex.hpp"

namespace tarvek {

std::string cook_artifact_path(const CachePaths& paths, const Sha256Digest& sha256) {
    return join_path(paths.cook_dir, to_hex(sha256) + ".tar.zst");
}

}  // namespace tarvek
