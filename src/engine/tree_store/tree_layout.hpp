#pragma once

// What the untyped tree code needs of a tree's key and value types: the key's
// fixed width and order, and the value's fixed width.

#include "engine/vocabulary/types.hpp"

namespace tarvek::engine {

struct TreeLayout {
    KeyType key;
    FixedWidth value_width;

    FixedWidth key_width() const noexcept { return key.fixed_width; }
};

template <KeyCodec K, ValueCodec V>
constexpr TreeLayout tree_layout_of() noexcept {
    return TreeLayout{key_type_of<K>(), V::fixed_width};
}

}  // namespace tarvek::engine
