/*
 * Turns an engine error into a gRPC status by one switch over the error's kind.
 */
#include "layers/error_map.h"

namespace orvanel::layers {

transport::RpcStatus engine_error_to_status(const EngineError& error) {
    using K = EngineError::Kind;
    transport::Code code = transport::Code::Internal;
    switch (error.kind()) {
        case K::Codec:
        case K::SchemaMismatch:
            code = transport::Code::InvalidArgument;
            break;
        case K::RecordNotFound:
            code = transport::Code::NotFound;
            break;
        case K::NotImplemented:
            code = transport::Code::Unimplemented;
            break;
        case K::ResourceExhausted:
            code = transport::Code::ResourceExhausted;
            break;
        // Kinds without a case of their own, ones added later included, become Internal, so a new
        // kind that deserves another code needs a case above.
        default:
            code = transport::Code::Internal;
            break;
    }
    return transport::RpcStatus::make(code, error.display());
}

}  // namespace orvanel::layers
