// A handler operation's outcome as one comparable value: the reply message, or the refusal's
// code and message. Tables of handler cases compare whole outcomes with EXPECT_EQ.
#pragma once

#include <ostream>
#include <string>
#include <variant>

#include "rpc/service.h"

namespace orvanel::testing {

struct Refusal {
    transport::Code code = transport::Code::Ok;
    std::string message;
    friend bool operator==(const Refusal&, const Refusal&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Refusal& r) {
        return os << "status " << static_cast<int>(r.code) << " \"" << r.message << '"';
    }
};

template <typename R>
using Settled = std::variant<R, Refusal>;

// Reply metadata is dropped: the handlers of record writes never set any.
template <typename R>
Settled<R> settle(rpc::Outcome<R> outcome) {
    if (auto* status = std::get_if<transport::RpcStatus>(&outcome)) return Refusal{status->code, status->message};
    return std::move(std::get<rpc::Replied<R>>(outcome).message);
}

// An operation that reads a request stream, run to its end on this thread.
template <typename R>
Settled<R> settle(rt::Async<rpc::Outcome<R>> outcome) {
    return settle(rt::wait(std::move(outcome)));
}

}  // namespace orvanel::testing
