// NameLocks: serialises the creates and drops of one database name, so that two creates never
// open one folder and a create never opens a folder that a drop is still closing or deleting.
// Different names never wait on each other.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/thread_annotations.h"

namespace orvanel::engine {

class NameLocks {
public:
    class Hold {
    public:
        Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (owner_) owner_->release(name_);
        }

    private:
        friend class NameLocks;
        Hold(NameLocks* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        NameLocks* owner_;
        std::string name_;
    };

    // Waits until no other caller holds `name`, then holds it until the Hold ends.
    Hold lock(std::string_view name) EXCLUDES(mu_) {
        Lock guard(mu_);
        std::string key(name);
        while (held_.contains(key)) released_.wait(mu_);
        held_.insert(key);
        return Hold(this, std::move(key));
    }

private:
    void release(const std::string& name) EXCLUDES(mu_) {
        {
            Lock guard(mu_);
            held_.erase(name);
        }
        released_.notify_all();
    }

    Mutex mu_;
    CondVar released_;
    absl::flat_hash_set<std::string> held_ GUARDED_BY(mu_);
};

}  // namespace orvanel::engine
