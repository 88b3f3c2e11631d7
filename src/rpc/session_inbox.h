// Work handed to one connection's strand from other threads (operations answering, reply
// streams with items, request streams with room), in batches: the first task queued while no
// pass is pending posts one, and the pass runs everything queued by then and ends with one
// flush of the connection. Streams of a connection woken together cost one hand-over and one
// socket write, not one each. The pass reaches the io thread through its IoWake, not asio's post.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/io_wake.h"
#include "rt/task.h"

namespace orvanel::rpc {

class SessionInbox : public std::enable_shared_from_this<SessionInbox> {
public:
    // `strand` is a strand of an io_context.
    explicit SessionInbox(boost::asio::any_io_executor strand);

    // From any thread: `task` runs on the strand in the next pass, or is destroyed unrun with
    // the strand's queue when its io_context stops first.
    void post(rt::Task task);
    // On the strand: what runs once at the end of every pass (the connection's flush).
    void after_pass(std::function<void()> fn) { after_pass_ = std::move(fn); }

private:
    void pass();

    boost::asio::any_io_executor strand_;
    rt::IoWake& wake_;
    std::mutex mu_;
    std::vector<rt::Task> tasks_;
    bool pass_posted_ = false;
    std::function<void()> after_pass_;  // strand only
};

}  // namespace orvanel::rpc
