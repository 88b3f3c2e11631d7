/*
 * Builds the Unimplemented status that the stubs of unserved operations return, naming the method.
 */
#include "handler/unserved.h"

#include <string>

namespace orvanel::handler {

rpc::RpcStatus unserved(std::string_view method) {
    return rpc::RpcStatus::make(rpc::Code::Unimplemented, std::string(method) + " is not served by this server yet");
}

}  // namespace orvanel::handler
