#pragma once

namespace tarvek {

// Builds one visitor out of several lambdas, for std::visit.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace tarvek
