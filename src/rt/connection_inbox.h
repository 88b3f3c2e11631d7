// Work handed to one connection's strand (operations answering, reply streams with items or
// their producers to run, request streams with room), in batches: the first task queued while
// no pass is pending posts one, and the pass runs everything queued until it finds the inbox
// empty, then ends with one flush of the connection. Streams of a connection woken together
// cost one hand-over and one socket write, not one each.
// A pass reaches the io thread through its IoWake, not asio's post.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/async.h"
#include "rt/io_wake.h"
#include "rt/task.h"

namespace orvanel::rt {

class ConnectionInbox;

// While one lives on a thread, the passes that posts from this thread would start wait for it
// to go: a publisher that wakes the streams of many connections one after another hands each
// connection one pass after the last of its streams, instead of waking the connection's thread
// at its first stream and again for those that came while that pass ran. Nested batches hold
// until the outermost one goes.
class InboxBatch {
public:
    InboxBatch();
    ~InboxBatch();  // starts the passes held
    InboxBatch(const InboxBatch&) = delete;
    InboxBatch& operator=(const InboxBatch&) = delete;

private:
    friend class ConnectionInbox;
    // Keeps `inbox`'s pass for the batch open on this thread: false when there is none.
    static bool hold(std::shared_ptr<ConnectionInbox> inbox);

    bool outermost_;
    std::vector<std::shared_ptr<ConnectionInbox>> held_;
};

class ConnectionInbox : public std::enable_shared_from_this<ConnectionInbox> {
public:
    // `strand` is a strand of an io_context.
    explicit ConnectionInbox(boost::asio::any_io_executor strand);

    // From any thread: `task` runs on the strand in the next pass, or is destroyed unrun with
    // the strand's queue when its io_context stops first.
    void post(rt::Task task);
    // Posts here while the inbox lives, and refuses (false, the task dropped) once it is gone:
    // the connection is gone with it. It holds the inbox weakly, so that work queued here may
    // own it and still be let go with a strand that never runs again (a stopped runtime).
    rt::Scheduler scheduler();
    // On the strand: what runs once at the end of every pass (the connection's flush).
    void after_pass(std::function<void()> fn) { after_pass_ = std::move(fn); }
    // True on the thread running this inbox's tasks, while it runs them (not during the flush):
    // work for the connection found there may be done in place, and leaves with the flush.
    bool running_tasks_here() const;

private:
    friend class InboxBatch;
    void start_pass();
    void pass();

    boost::asio::any_io_executor strand_;
    rt::IoWake& wake_;
    std::mutex mu_;
    std::vector<rt::Task> tasks_;
    bool pass_posted_ = false;
    std::function<void()> after_pass_;  // strand only
};

}  // namespace orvanel::rt
