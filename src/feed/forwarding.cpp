#include "feed/forwarding.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "wire/codec.h"

namespace orvanel::feed {

namespace {

// Events taken from the broadcast at once, and rounds of them per pass before the task
// yields its lane to others.
constexpr size_t kTakeAtOnce = 32;
constexpr int kPassRounds = 4;

class Forwarder : public std::enable_shared_from_this<Forwarder> {
public:
    explicit Forwarder(Forwarding f) : f_(std::move(f)) {}

    void start() {
        auto self = shared_from_this();
        f_.out.on_closed([self] {
            self->closed_.store(true, std::memory_order_release);
            self->wake();
        });
        if (f_.replay_source) {
            phase_ = Phase::Replaying;
            auto source = std::move(f_.replay_source);
            source->replay(f_.replay_payload, [self](ReplayAnswer answer) {
                {
                    std::lock_guard lock(self->answer_mu_);
                    self->answer_ = std::move(answer);
                }
                self->wake();
            });
        } else {
            watch_stop();
        }
        wake();
    }

    // Asks for one more pass; posts one only when none is queued or running.
    void wake() {
        if (wakeups_.fetch_add(1, std::memory_order_acq_rel) == 0) post_run();
    }

private:
    enum class Phase : uint8_t { Replaying, Live };

    void post_run() {
        auto self = shared_from_this();
        if (!f_.executor([self] { self->run(); })) {
            // The lane is gone (shutdown): nothing else will ever run this task.
            finish();
        }
    }

    void run() {
        for (;;) {
            uint64_t seen = wakeups_.load(std::memory_order_acquire);
            if (pass()) {
                post_run();  // still scheduled: wakes meanwhile add to the count
                return;
            }
            if (wakeups_.fetch_sub(seen, std::memory_order_acq_rel) == seen) return;
        }
    }

    void watch_stop() {
        if (!f_.stop) return;
        std::weak_ptr<Forwarder> weak = weak_from_this();
        stop_wait_ = f_.stop->on_notify([weak] {
            if (auto self = weak.lock()) {
                self->stopped_.store(true, std::memory_order_release);
                self->wake();
            }
        });
        if (stop_wait_ == 0) stopped_.store(true, std::memory_order_release);  // notified before
    }

    void count(DropReason reason) {
        if (f_.drops) f_.drops(reason);
    }

    // One pass; true when it stopped for its budget and wants another.
    bool pass() {
        bool caught_up = false;  // the last take reached the end of the feed
        if (ended_) return false;
        if (closed_.load(std::memory_order_acquire)) {
            // A final status on its way was already accounted for.
            if (!final_) count(DropReason::Disconnected);
            finish();
            return false;
        }
        if (phase_ == Phase::Replaying && !take_replay_answer()) return false;
        if (!deliver_pending()) return false;
        if (final_) {
            finish();
            return false;
        }
        for (int round = 0; round < kPassRounds; ++round) {
            if (stopped_.load(std::memory_order_acquire)) {
                finish();
                return false;
            }
            if (offered_at_ == offer_.size()) {
                // Several events under one lock of the broadcast, which every receiver shares;
                // a take that catches up with the feed also waits for its next event there.
                taken_.clear();
                offer_.clear();
                offered_at_ = 0;
                rt::Task next_event = events_waker();
                rt::Received<SharedEvent> r = f_.receiver.try_recv_many(taken_, kTakeAtOnce, &next_event);
                caught_up = !next_event;
                switch (r.status) {
                    case rt::RecvStatus::Item:
                        break;
                    case rt::RecvStatus::Lagged:
                        count(DropReason::Lagged);
                        pending_.push_back(f_.lagged(r.missed));
                        final_ = true;
                        if (deliver_pending()) finish();
                        return false;
                    case rt::RecvStatus::Empty:
                        return false;  // waiting for the next event
                    case rt::RecvStatus::Closed:
                        count(DropReason::Disconnected);
                        finish();
                        return false;
                }
                for (SharedEvent& e : taken_) {
                    if (auto item = f_.select(e)) offer_.push_back(std::move(*item));
                }
                taken_.clear();
            }
            switch (f_.out.try_send_many(offer_, offered_at_)) {
                case rt::SendStatus::Sent:
                    // Caught up: the next event wakes this task (at once if one came meanwhile).
                    if (caught_up) return false;
                    continue;
                case rt::SendStatus::Full:
                    // This event found the channel full: it is kept and waits for room; the
                    // ones after it are offered (and counted) in their turn.
                    count(DropReason::ChannelFull);
                    pending_.push_back(std::move(offer_[offered_at_++]));
                    wait_for_space();
                    return false;
                case rt::SendStatus::Closed:
                    count(DropReason::Disconnected);
                    finish();
                    return false;
            }
        }
        return true;
    }

    // The replay's answer, once it came: its events (filtered) or its error become the first
    // items. False while it has not come.
    bool take_replay_answer() {
        std::optional<ReplayAnswer> answer;
        {
            std::lock_guard lock(answer_mu_);
            answer.swap(answer_);
        }
        if (!answer) return false;
        if (!*answer) {
            pending_.push_back(std::move(answer->error()));
            final_ = true;
        } else {
            for (api::SubscribeEvent& e : **answer) {
                if (!f_.replay_filter || f_.replay_filter(e)) pending_.push_back(wire::encode(e));
            }
        }
        phase_ = Phase::Live;
        watch_stop();
        return true;
    }

    // Moves held items into the reply channel; false when it has to wait (for room) or ended.
    bool deliver_pending() {
        while (!pending_.empty()) {
            switch (f_.out.try_send(std::move(pending_.front()))) {
                case rt::SendStatus::Sent:
                    pending_.pop_front();
                    continue;
                case rt::SendStatus::Full:
                    wait_for_space();
                    return false;
                case rt::SendStatus::Closed:
                    if (!final_) count(DropReason::Disconnected);
                    finish();
                    return false;
            }
        }
        return true;
    }

    rt::Task events_waker() {
        return [self = shared_from_this()] { self->wake(); };
    }

    void wait_for_space() {
        auto self = shared_from_this();
        f_.out.on_space([self] { self->wake(); });
    }

    // Lets go of everything: the registration, the receiver and the reply channel's sending
    // side, after which the stream yields what is buffered and ends. Callbacks that hold this
    // task are dropped with them.
    void finish() {
        if (ended_) return;
        ended_ = true;
        if (f_.stop && stop_wait_ != 0) f_.stop->cancel(stop_wait_);
        f_.guard.reset();
        f_.stop.reset();
        pending_.clear();
        offer_.clear();
        f_.out.close();
        FeedReceiver dropped = std::move(f_.receiver);
    }

    Forwarding f_;
    std::atomic<uint64_t> wakeups_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> closed_{false};  // the reply stream's reader is gone
    rt::Notify::WaitId stop_wait_ = 0;
    // Touched only by passes, which never overlap.
    Phase phase_ = Phase::Live;
    std::deque<transport::ReplyItem> pending_;
    // Items of events taken from the broadcast and not yet offered, from offered_at_ on: they
    // are past the receiver, so a lag behind them is still counted exactly.
    std::vector<SharedEvent> taken_;
    std::vector<transport::ReplyItem> offer_;
    size_t offered_at_ = 0;
    bool final_ = false;  // the last pending item ends the stream
    bool ended_ = false;
    std::mutex answer_mu_;
    std::optional<ReplayAnswer> answer_;
};

}  // namespace

void start_forwarding(Forwarding forwarding) {
    std::make_shared<Forwarder>(std::move(forwarding))->start();
}

}  // namespace orvanel::feed
