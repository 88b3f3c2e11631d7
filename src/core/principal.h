// The authenticated caller, as the request interceptor finds it and the permission step reads
// it. A plain value: it travels whole in each call's context.
#pragma once

#include <string>
#include <vector>

namespace orvanel {

struct Principal {
    std::string name;                // compared byte for byte
    std::vector<std::string> roles;  // in file order; "admin" passes every permission check

    friend bool operator==(const Principal&, const Principal&) = default;
};

}  // namespace orvanel
