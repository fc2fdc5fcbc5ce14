#pragma once

namespace tarvek {

// Builds one visitor out of several lambdas, for std::visit.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tarvek
