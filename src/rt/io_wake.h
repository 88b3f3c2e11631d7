// Hands work from any thread to the thread that runs an io_context, woken through an eventfd
// of its own rather than through asio's post. asio's post signals the io thread while it still
// holds the scheduler's lock, so the io thread, woken at once, sleeps again on that lock: one
// more context switch for every completion handed back from a worker. Here the poster's lock
// is released before the eventfd is written, and the wake reaches the io thread as a readable
// descriptor through its own epoll.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>
#include <vector>

#include "rt/task.h"

namespace orvanel::rt {

class IoWake : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;
    // The one of `io`, made on first use. Its wait for the eventfd is work of the io_context
    // from then on: run() no longer returns for want of work (poll and run_for still do).
    static IoWake& of(boost::asio::io_context& io) { return boost::asio::use_service<IoWake>(io); }

    explicit IoWake(boost::asio::execution_context& context);
    ~IoWake() override;

    // From any thread: `task` runs on a thread running the io_context, after the tasks posted
    // before it. Tasks still queued when the io_context is destroyed are destroyed unrun.
    void post(Task task);

private:
    void shutdown() override;
    void arm();
    void drain();

    int fd_ = -1;
    boost::asio::posix::stream_descriptor wake_;
    std::mutex mu_;
    std::vector<Task> tasks_;
    bool signalled_ = false;  // the eventfd was written for the tasks queued
    bool closed_ = false;
};

}  // namespace orvanel::rt
