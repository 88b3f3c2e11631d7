#include "rpc/session_inbox.h"

#include <boost/asio/dispatch.hpp>

namespace orvanel::rpc {

namespace {
boost::asio::io_context& io_of(const boost::asio::any_io_executor& strand) {
    return static_cast<boost::asio::io_context&>(boost::asio::query(strand, boost::asio::execution::context));
}
}  // namespace

SessionInbox::SessionInbox(boost::asio::any_io_executor strand)
    : strand_(std::move(strand)), wake_(rt::IoWake::of(io_of(strand_))) {}

void SessionInbox::post(rt::Task task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
        if (pass_posted_) return;
        pass_posted_ = true;
    }
    // On the io thread and outside the strand, dispatch enters the strand in place.
    wake_.post([self = shared_from_this()] { boost::asio::dispatch(self->strand_, [self] { self->pass(); }); });
}

void SessionInbox::pass() {
    std::vector<rt::Task> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(tasks_);
        pass_posted_ = false;  // what comes from here on posts a pass of its own
    }
    for (auto& task : batch) rt::run_guarded(task);
    batch.clear();  // what the tasks held goes before the flush
    if (after_pass_) after_pass_();
}

}  // namespace orvanel::rpc
