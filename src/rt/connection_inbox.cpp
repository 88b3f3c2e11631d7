#include "rt/connection_inbox.h"

#include <boost/asio/dispatch.hpp>
#include <utility>

namespace orvanel::rt {

namespace {

thread_local InboxBatch* open_batch = nullptr;
thread_local const ConnectionInbox* tasks_running = nullptr;  // the inbox whose pass runs its tasks here

// Tasks queued while a pass runs (a stream's producer, run here, waking its stream) join it in
// another round, so that their replies leave with the same flush; the rounds are bounded so
// that a connection woken without pause still flushes.
constexpr int kPassRounds = 8;

boost::asio::io_context& io_of(const boost::asio::any_io_executor& strand) {
    return static_cast<boost::asio::io_context&>(boost::asio::query(strand, boost::asio::execution::context));
}

}  // namespace

InboxBatch::InboxBatch() : outermost_(open_batch == nullptr) {
    if (outermost_) open_batch = this;
}

InboxBatch::~InboxBatch() {
    if (!outermost_) return;
    open_batch = nullptr;
    for (auto& inbox : held_) inbox->start_pass();
}

bool InboxBatch::hold(std::shared_ptr<ConnectionInbox> inbox) {
    if (!open_batch) return false;
    open_batch->held_.push_back(std::move(inbox));
    return true;
}

ConnectionInbox::ConnectionInbox(boost::asio::any_io_executor strand)
    : strand_(std::move(strand)), wake_(rt::IoWake::of(io_of(strand_))) {}

void ConnectionInbox::post(rt::Task task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
        if (pass_posted_) return;
        pass_posted_ = true;
    }
    if (!InboxBatch::hold(shared_from_this())) start_pass();
}

rt::Scheduler ConnectionInbox::scheduler() {
    return [weak = weak_from_this()](rt::Task task) {
        auto inbox = weak.lock();
        if (!inbox) return false;
        inbox->post(std::move(task));
        return true;
    };
}

void ConnectionInbox::start_pass() {
    // On the io thread and outside the strand, dispatch enters the strand in place.
    wake_.post([self = shared_from_this()] { boost::asio::dispatch(self->strand_, [self] { self->pass(); }); });
}

bool ConnectionInbox::running_tasks_here() const {
    return tasks_running == this;
}

void ConnectionInbox::pass() {
    std::vector<rt::Task> batch;
    bool drained = false;
    const ConnectionInbox* outer = std::exchange(tasks_running, this);
    for (int round = 0; round < kPassRounds && !drained; ++round) {
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) {
                pass_posted_ = false;  // what comes from here on posts a pass of its own
                drained = true;
                continue;
            }
            batch.swap(tasks_);
        }
        for (auto& task : batch) rt::run_guarded(task);
        batch.clear();  // what the tasks held goes before the flush
    }
    tasks_running = outer;
    if (after_pass_) after_pass_();
    if (!drained) start_pass();  // still marked as posted: later posts join that pass
}

}  // namespace orvanel::rt
