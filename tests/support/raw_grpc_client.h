// A test client that sends raw message bytes to any method path over a real gRPC channel:
// any number of request messages (0, 1, 2, ...), optional cancel, and the full reply.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace orvanel::testing {

struct RawReply {
    int code = -1;
    std::string message;
    std::vector<std::vector<uint8_t>> messages;
    std::multimap<std::string, std::string> initial_metadata;
    std::multimap<std::string, std::string> trailing_metadata;
};

struct RawCallOptions {
    std::vector<std::pair<std::string, std::string>> metadata;
    // Cancel the call after sending the messages, without half-closing.
    bool cancel_after_send = false;
    // Half-close, then cancel (for calls that start only once the request has ended).
    bool cancel_after_half_close = false;
    // Either cancel waits until this holds (the server has what the test needs it to have): after
    // any delay the client library may still hold what it was given (the head, a message, the
    // half-close) and send the cancel first.
    std::function<bool()> cancel_when;
    // Send the messages gzip-compressed.
    bool gzip = false;
};

inline std::shared_ptr<grpc::Channel> make_channel(const std::string& target) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

inline RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                         const std::vector<std::vector<uint8_t>>& requests, const RawCallOptions& opts = {}) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    for (const auto& [k, v] : opts.metadata) ctx.AddMetadata(k, v);
    if (opts.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::CompletionQueue cq;
    auto call = stub.PrepareCall(&ctx, path, &cq);
    void* tag;
    bool ok;
    auto step = [&](void* want) {
        cq.Next(&tag, &ok);
        (void)want;
        return ok;
    };
    call->StartCall(reinterpret_cast<void*>(1));
    step(reinterpret_cast<void*>(1));
    for (const auto& r : requests) {
        grpc::Slice slice(r.data(), r.size());
        grpc::ByteBuffer buf(&slice, 1);
        call->Write(buf, reinterpret_cast<void*>(2));
        if (!step(reinterpret_cast<void*>(2))) break;
    }
    const auto cancel = [&] {
        if (opts.cancel_when) (void)eventually(opts.cancel_when);
        ctx.TryCancel();
    };
    if (opts.cancel_after_send) {
        cancel();
    } else {
        call->WritesDone(reinterpret_cast<void*>(3));
        step(reinterpret_cast<void*>(3));
        if (opts.cancel_after_half_close) cancel();
    }
    RawReply reply;
    for (;;) {
        grpc::ByteBuffer buf;
        call->Read(&buf, reinterpret_cast<void*>(4));
        if (!step(reinterpret_cast<void*>(4))) break;
        std::vector<grpc::Slice> slices;
        (void)buf.Dump(&slices);
        std::vector<uint8_t> bytes;
        for (auto& s : slices) bytes.insert(bytes.end(), s.begin(), s.end());
        reply.messages.push_back(std::move(bytes));
    }
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(5));
    step(reinterpret_cast<void*>(5));
    reply.code = status.error_code();
    reply.message = status.error_message();
    for (const auto& [k, v] : ctx.GetServerInitialMetadata())
        reply.initial_metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    for (const auto& [k, v] : ctx.GetServerTrailingMetadata())
        reply.trailing_metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return reply;
}

}  // namespace orvanel::testing
