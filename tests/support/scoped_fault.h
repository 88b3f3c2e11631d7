// Faults of the file layer for one scope: armed when it starts and all cleared when it ends, so
// an assertion that leaves a test early cannot leave a fault armed for the next test.
#pragma once

#include <initializer_list>
#include <utility>

#include "core/file.h"

namespace orvanel::testing {

class ScopedFault {
public:
    explicit ScopedFault(std::initializer_list<fs::Fault> faults = {}) {
        for (const fs::Fault& f : faults) fs::faults::add(f);
    }
    ~ScopedFault() { fs::faults::clear(); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

    void add(fs::Fault fault) { fs::faults::add(std::move(fault)); }
};

}  // namespace orvanel::testing
