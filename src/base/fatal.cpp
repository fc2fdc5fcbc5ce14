/*
 * Throws a FatalAssertion holding its own copy of the text.
 */
#include "base/fatal.hpp"

namespace tarvek {

void fatal(std::string_view text) { throw FatalAssertion(std::string(text)); }

}  // namespace tarvek
