#include "engine/tree_store/leaf_writer.hpp"

#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "engine/tree_store/leaf_reader.hpp"
#include "engine/tree_store/node_checks.hpp"

namespace tarvek::engine {

LeafPageWriter::LeafPageWriter(std::span<std::uint8_t> page, FixedWidth fixed_key_width,
                               FixedWidth fixed_value_width, std::size_t num_pairs,
                               std::size_t provisioned_key_bytes)
    : page_(page),
      key_width_(fixed_key_width),
      value_width_(fixed_value_width),
      num_pairs_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes),
      data_start_(leaf_data_start(num_pairs, fixed_key_width, fixed_value_width)) {
    fatal_unless(page.size() >= 4, "leaf page shorter than its 4-byte header");
    page_[0] = NODE_LEAF;
    store_u16(page_.data() + 2, checked_u16(num_pairs));
    key_end_ = data_start_;
    value_end_ = data_start_ + provisioned_key_bytes_;
}

void LeafPageWriter::append(Bytes key, Bytes value) {
    if (key_width_) assert_width(*key_width_, key.size());
    if (value_width_) assert_width(*value_width_, value.size());
    fatal_unless(written_ < num_pairs_, "leaf writer: more pairs than provisioned");
    const std::size_t key_start = key_end_;
    key_end_ += key.size();
    fatal_unless(key_end_ - data_start_ <= provisioned_key_bytes_,
                 "assertion failed: written_key_len <= self.provisioned_key_bytes");
    const std::size_t value_start = value_end_;
    value_end_ += value.size();
    fatal_unless(value_end_ <= page_.size(), "leaf writer: pair does not fit the page");
    if (!key_width_) store_u32(page_.data() + 4 + 4 * written_, checked_u32(key_end_));
    if (!value_width_) {
        const std::size_t at = 4 + (key_width_ ? 0 : 4 * num_pairs_) + 4 * written_;
        store_u32(page_.data() + at, checked_u32(value_end_));
    }
    if (!key.empty()) std::memcpy(page_.data() + key_start, key.data(), key.size());
    if (!value.empty()) std::memcpy(page_.data() + value_start, value.data(), value.size());
    ++written_;
}

void LeafPageWriter::finish() const {
    if (std::uncaught_exceptions() > 0) return;
    assert_equal(written_, num_pairs_);
    assert_equal(data_start_ + provisioned_key_bytes_, key_end_);
}

}  // namespace tarvek::engine
