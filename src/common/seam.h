// Replaceable function objects: steps that cross a component boundary are process-wide
// std::function variables, so that one of them can be substituted on its own.
#pragma once

#include <utility>

namespace kestrane {

// Substitutes a replaceable function (or any assignable slot) for one scope and restores the
// original at its end. Tests only.
template <class Slot>
class ScopedOverride {
 public:
  template <class Replacement>
  ScopedOverride(Slot& slot, Replacement&& replacement) : slot_(slot), saved_(std::move(slot)) {
    slot_ = std::forward<Replacement>(replacement);
  }
  ~ScopedOverride() { slot_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Slot& slot_;
  Slot saved_;
};

template <class Slot, class Replacement>
ScopedOverride(Slot&, Replacement&&) -> ScopedOverride<Slot>;

}  // namespace kestrane
