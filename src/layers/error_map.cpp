#include "layers/error_map.h"

namespace orvanel::layers {

rpc::RpcStatus engine_error_to_status(const EngineError& error) {
    using K = EngineError::Kind;
    rpc::Code code = rpc::Code::Internal;
    switch (error.kind()) {
        case K::Codec:
        case K::SchemaMismatch:
            code = rpc::Code::InvalidArgument;
            break;
        case K::RecordNotFound:
            code = rpc::Code::NotFound;
            break;
        case K::NotImplemented:
            code = rpc::Code::Unimplemented;
            break;
        case K::ResourceExhausted:
            code = rpc::Code::ResourceExhausted;
            break;
        default:
            code = rpc::Code::Internal;
            break;
    }
    return rpc::RpcStatus::make(code, error.display());
}

}  // namespace orvanel::layers
