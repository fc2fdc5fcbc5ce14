/*
 * Renders a PageNumber as decimal text; region 2, index 7 and order 1 give "r2.7/1".
 */
#include "engine/vocabulary/page_number.hpp"

namespace tarvek::engine {

std::string PageNumber::to_string() const {
    return "r" + std::to_string(region) + "." + std::to_string(page_index) + "/" +
           std::to_string(static_cast<unsigned>(page_order));
}

}  // namespace tarvek::engine
