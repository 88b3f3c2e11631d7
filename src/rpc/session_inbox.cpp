#include "rpc/session_inbox.h"

#include <boost/asio/post.hpp>

namespace orvanel::rpc {

void SessionInbox::post(rt::Task task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
        if (pass_posted_) return;
        pass_posted_ = true;
    }
    boost::asio::post(strand_, [self = shared_from_this()] { self->pass(); });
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
