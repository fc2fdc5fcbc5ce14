// This engine as a peer. Its database handle is not in the tree yet, so the
// comparison runs without it.

#include "bench/peers/peer.hpp"

namespace tarvek::bench {

std::unique_ptr<Peer> make_tarvek_peer() { return nullptr; }

}  // namespace tarvek::bench
