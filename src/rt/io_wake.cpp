#include "rt/io_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/check.h"

namespace orvanel::rt {

boost::asio::execution_context::id IoWake::id;

namespace {
int open_eventfd() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ORVANEL_CHECK(fd >= 0, "eventfd for the io thread's wake");
    return fd;
}
}  // namespace

IoWake::IoWake(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      fd_(open_eventfd()),
      // Only io_contexts make this service (see of()).
      wake_(static_cast<boost::asio::io_context&>(context), fd_) {
    arm();
}

IoWake::~IoWake() = default;

void IoWake::post(Task task) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;  // `task` dies here, unrun, as with a destroyed io_context
        tasks_.push_back(std::move(task));
        if (signalled_) return;
        signalled_ = true;
    }
    const uint64_t one = 1;
    // The counter cannot overflow: the io thread resets it before it takes the tasks.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void IoWake::arm() {
    wake_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
        if (ec) return;  // closed at shutdown
        drain();
    });
}

void IoWake::drain() {
    uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<Task> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(tasks_);
        signalled_ = false;  // a post from here on writes the eventfd again
    }
    // Armed before the tasks run: a write that comes while they run is the next wake.
    arm();
    for (auto& task : batch) run_guarded(task);
}

void IoWake::shutdown() {
    std::vector<Task> dropped;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    boost::system::error_code ignored;
    wake_.close(ignored);  // closes fd_ too
}

}  // namespace orvanel::rt
