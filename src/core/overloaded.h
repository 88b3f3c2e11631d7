// One visitor from several lambdas, for std::visit.
#pragma once

namespace orvanel {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace orvanel
