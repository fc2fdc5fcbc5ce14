#include "engine/tree_store/value_guard.hpp"

#include <exception>

#include "base/fatal.hpp"
#include "base/overload.hpp"
#include "engine/tree_store/leaf_editor.hpp"

namespace tarvek::engine {

Bytes AnyPage::other_memory() const noexcept {
    return std::visit(Overload{
                          [](const Page& p) { return p.memory(); },
                          [](const WritablePage& p) { return p.memory(); },
                          [](const std::vector<std::uint8_t>& v) { return Bytes(v); },
                          [](const Detached& d) { return d.buffer.bytes(); },
                      },
                      holder_);
}

// The holder itself is released by the member destructors afterwards, also
// when this step fails.
void RawValueGuard::release_pending_removal() {
    const PendingRemoval removal = *std::exchange(pending_removal_, std::nullopt);
    // A removal could fail; while another failure unwinds only the holder is
    // dropped, so the failure in progress is never hidden.
    if (std::uncaught_exceptions() > 0) return;
    auto* page = std::get_if<WritablePage>(&page_.holder());
    fatal_unless(page != nullptr, "internal error: entered unreachable code");
    LeafEditor(page->memory_mut(), removal.key_width, value_width_).remove(removal.pair_index);
}

}  // namespace tarvek::engine
