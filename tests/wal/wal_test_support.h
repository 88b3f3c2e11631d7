// Shared helpers of the log's tests: committing small transactions and collecting a replay.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file.h"
#include "wal/replay.h"
#include "wal/wal.h"

namespace orvanel::wal::testing {

inline std::vector<uint8_t> payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31);
    return out;
}

// Commits one transaction of one `size`-byte delta whose page key is `subject`.
inline Result<uint64_t> commit_one(Wal& wal, uint64_t subject, size_t size = 100) {
    WalTransaction tx(subject, kOpCreate, "engine");
    auto bytes = payload(size, static_cast<uint8_t>(subject));
    ORVANEL_TRY(tx.stage_delta(subject, 0, static_cast<uint32_t>(size), bytes));
    return wal.commit(std::move(tx));
}

struct Collected {
    std::vector<ReplayedTx> txs;
    ApplyFn apply() {
        return [this](const ReplayedTx& tx) -> Status {
            txs.push_back(tx);
            return {};
        };
    }
    std::vector<uint64_t> subjects() const {
        std::vector<uint64_t> out;
        for (const auto& tx : txs) out.push_back(tx.subject);
        return out;
    }
};

inline uint64_t segment_bytes(const fs::Path& p) {
    auto f = fs::File::open(p, fs::OpenMode::ReadOnly);
    EXPECT_TRUE(f) << p;
    return f ? *f->size() : 0;
}

}  // namespace orvanel::wal::testing
