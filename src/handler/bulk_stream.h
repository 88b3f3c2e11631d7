// The reading half of every bulk call: the request stream is read to its end, each message
// charged against the memory budget and converted, before anything reaches the engine. The read
// is a coroutine: a call waiting for its client's messages holds no thread. The
// first refusal (a stream error, a conversion, the budget, a cancel) ends the read with its
// status, and whatever was collected is dropped with it.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "handler/bulk_budget.h"
#include "handler/frame.h"
#include "rpc/service.h"

namespace orvanel::handler {

inline transport::RpcStatus cancelled_status() {
    return transport::RpcStatus::make(transport::Code::Cancelled, "Cancelled");
}

template <typename T>
using Collected = std::expected<std::vector<T>, transport::RpcStatus>;

namespace detail {
template <typename R>
struct ItemOf {
    using type = R;
};
template <typename T>
struct ItemOf<std::expected<T, std::string>> {
    using type = T;
};
}  // namespace detail

template <typename M, typename Convert>
using CollectedOf = Collected<typename detail::ItemOf<std::invoke_result_t<Convert&, M>>::type>;

// `convert(M)` yields the item, or (for conversions that can refuse) api::Converted<item>,
// whose text becomes InvalidArgument. `write_copies(const M&)`: the copies of the message's bytes
// that the call's write makes of the item it becomes, charged with it. Waits for messages without a
// thread; each one is charged and converted where the wait resumes (the cheap lane).
template <typename M, typename Convert, typename WriteCopies>
rt::Async<CollectedOf<M, Convert>> read_all(rpc::TypedRequestStream<M>& stream, BulkBufferPool::Charge& charge,
                                            Convert convert, WriteCopies write_copies) {
    using Result = std::invoke_result_t<Convert&, M>;
    using Item = typename detail::ItemOf<Result>::type;
    constexpr bool kRefuses = !std::is_same_v<Item, Result>;
    using Next = typename rpc::TypedRequestStream<M>::Item;

    std::vector<Item> items;
    for (;;) {
        Next next = co_await stream.next();
        if (auto* message = std::get_if<M>(&next)) {
            // The message stays charged beside its item until the next one is asked for, so
            // the conversion, while both exist, is covered too.
            if (auto refused = co_await charge.add_waiting(stream.last_encoded_size(), stream.last_memory_size(),
                                                           write_copies(*message), stream.resumes_on()))
                co_return Collected<Item>(std::unexpected(*refused));
            if constexpr (kRefuses) {
                auto converted = convert(std::move(*message));
                if (!converted) co_return Collected<Item>(std::unexpected(frame::invalid_argument(converted.error())));
                items.push_back(std::move(*converted));
            } else {
                items.push_back(convert(std::move(*message)));
            }
            continue;
        }
        if (auto* status = std::get_if<transport::RpcStatus>(&next))
            co_return Collected<Item>(std::unexpected(std::move(*status)));
        // A cancel that came before the end, or while the last item was on its way, writes nothing.
        if (std::holds_alternative<typename rpc::TypedRequestStream<M>::Cancelled>(next) || stream.cancelled())
            co_return Collected<Item>(std::unexpected(cancelled_status()));
        co_return Collected<Item>(std::move(items));
    }
}

}  // namespace orvanel::handler
