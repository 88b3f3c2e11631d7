// The header fields of gRPC replies and the request headers the transport reads itself:
// status fields, the "date" field, the request path, "grpc-timeout" and the refusal of a
// message encoding.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "transport/status.h"

namespace orvanel::transport {

// Bytes below 0x20, from 0x7F up, and space " # % < > ? ` { } become "%XX".
std::string percent_encode(std::string_view text);
// The status's metadata (reserved names dropped), "grpc-status" and, for a non-empty message,
// the percent-encoded "grpc-message", appended in that order.
void append_status_fields(Metadata& out, const RpcStatus& status);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point when);
// The path part of a request target: everything before the first '?'.
std::string_view strip_query(std::string_view target);
// A "grpc-timeout" value: 1 to 8 characters of unsigned decimal (a leading '+' counts among
// them) and a unit H M S m u n. Nullopt for a value that breaks the form.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);
// The request's deadline: its first "grpc-timeout" field's; none without one, or where that
// breaks the form (traced).
std::optional<std::chrono::nanoseconds> request_timeout(const Metadata& metadata);
// A reply head: the operation's metadata, reserved names dropped, and the gRPC content type.
Metadata reply_head_fields(const Metadata& metadata);
// A reply that is its status alone: the content type and the status fields; a bare
// Unimplemented for a path without a route has "grpc-status" first.
Metadata status_reply_fields(const RpcStatus& status, bool routed);
// Unimplemented "Content is compressed with `{}` which isn't supported", with
// "grpc-accept-encoding" "identity"; a value that is not UTF-8 is shown as its byte list.
RpcStatus unsupported_encoding(std::string_view value);

}  // namespace orvanel::transport
