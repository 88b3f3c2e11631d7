// Named threads: pthread attributes for the stack, the truncated OS name, the full name kept
// in a thread-local for logs, and the fault seam for failed starts.
#include "rt/thread.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/utf8.h"
#include "rt/task.h"

namespace orvanel::rt {
namespace {

thread_local std::string t_thread_name;

// Everything the new thread needs, packed behind the single pointer pthread_create can pass. It
// lives on the heap because create may return before the thread reads it.
struct StartBlock {
    std::string name;
    std::string os_name;
    ThreadBody body;
};

void* thread_main(void* arg) {
    // Freed when this function returns, so the body's captures are destroyed on this thread, after
    // the body has run.
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
    // A failure to set the name only costs the name.
    pthread_setname_np(pthread_self(), block->os_name.c_str());
    // Set before the body runs, so an exception logged by run_guarded already carries the full
    // name.
    t_thread_name = std::move(block->name);
    run_guarded(block->body);
    return nullptr;
}

struct SpawnFault {
    std::string name_contains;
    int error;
    int times;
};

std::mutex g_fault_mu;
std::vector<SpawnFault> g_faults;
int g_injected = 0;

// Gives the error of the oldest fault whose text occurs in the name, or 0 to let the start go
// ahead. An empty text matches every name.
int injected_error(std::string_view name) {
    std::lock_guard lock(g_fault_mu);
    for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
        if (name.find(it->name_contains) == std::string_view::npos) continue;
        // Copied out first: the erase below invalidates the iterator.
        int err = it->error;
        if (it->times > 0 && --it->times == 0) g_faults.erase(it);
        ++g_injected;
        return err;
    }
    return 0;
}

// Creates the pthread; on success the thread owns `block`.
int create(pthread_t* out, std::string name, ThreadBody body, size_t stack_bytes) {
    if (int err = injected_error(name)) return err;
    // Must come before the block is built, which moves the name away.
    std::string os_name = os_thread_name(name);
    auto block = std::make_unique<StartBlock>(StartBlock{std::move(name), std::move(os_name), std::move(body)});
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr)) return err;
    int err = pthread_attr_setstacksize(&attr, stack_bytes);
    if (err == 0) err = pthread_create(out, &attr, &thread_main, block.get());
    pthread_attr_destroy(&attr);
    if (err != 0) return err;
    // The new thread may already have freed the block, so ownership is given up without touching
    // it. On the error paths above, the unique_ptr still frees it.
    block.release();
    return 0;
}

}  // namespace

std::string os_thread_name(std::string_view full_name) {
    if (full_name.size() <= kOsThreadNameBytes) return std::string(full_name);
    size_t cut = kOsThreadNameBytes;
    // With 14 ASCII bytes and then a two-byte character, the cut falls from 15 to 14. Text that is
    // not valid UTF-8 is cut at 15 flat.
    if (is_valid_utf8(full_name)) cut = utf8_floor_boundary(full_name, kOsThreadNameBytes);
    return std::string(full_name.substr(0, cut));
}

const std::string& current_thread_name() {
    return t_thread_name;
}

Status spawn_named_thread(std::string name, ThreadBody body, size_t stack_bytes) {
    pthread_t handle;
    if (int err = create(&handle, std::move(name), std::move(body), stack_bytes))
        return fail(EngineError::io_errno(err));
    pthread_detach(handle);
    return {};
}

OsThread::OsThread(OsThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
    if (this != &other) {
        ORVANEL_CHECK(!started_, "OsThread overwritten while still joinable");
        handle_ = other.handle_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

OsThread::~OsThread() {
    ORVANEL_CHECK(!started_, "OsThread dropped while still joinable");
}

Result<OsThread> OsThread::start(std::string name, ThreadBody body, size_t stack_bytes) {
    OsThread t;
    if (int err = create(&t.handle_, std::move(name), std::move(body), stack_bytes))
        return fail(EngineError::io_errno(err));
    // Set only after success: on failure `t` is destroyed unstarted and passes the destructor's
    // check.
    t.started_ = true;
    return t;
}

void OsThread::join() {
    ORVANEL_CHECK(started_, "OsThread::join on a thread that is not joinable");
    ORVANEL_CHECK(!is_current(), "OsThread::join called by the thread itself");
    pthread_join(handle_, nullptr);
    started_ = false;
}

bool OsThread::is_current() const {
    // The handle means nothing until a start has succeeded, so started_ is tested first.
    return started_ && pthread_equal(handle_, pthread_self());
}

namespace thread_faults {
void add(std::string name_contains, int error, int times) {
    std::lock_guard lock(g_fault_mu);
    g_faults.push_back({std::move(name_contains), error, times});
}
void clear() {
    std::lock_guard lock(g_fault_mu);
    g_faults.clear();
    g_injected = 0;
}
int injected() {
    std::lock_guard lock(g_fault_mu);
    return g_injected;
}
}  // namespace thread_faults

}  // namespace orvanel::rt
