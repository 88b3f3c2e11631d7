// The k-way merge. Which source goes next is decided as the reference does it: the source whose
// next struct has the highest client, then the lowest clock; among equals the source that was
// picked most recently, else the one given first. A heap with a decreasing tie counter keeps that
// order in O(log n) a step.
#include "ydoc/merge.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "ydoc/content.h"
#include "ydoc/struct_reader.h"

namespace orvanel::ydoc {
namespace {

constexpr uint8_t kReplacementChar[] = {0xef, 0xbf, 0xbd};  // U+FFFD in UTF-8

// The struct (or the tail of one) that is waiting to be written.
struct Piece {
    StructKind kind = StructKind::Gc;
    uint64_t client = 0;
    uint64_t clock = 0;
    uint64_t length = 0;
    std::span<const uint8_t> bytes;  // items: the source update, and the struct cut by `clock - src.clock`
    Struct src;

    uint64_t end() const { return clock + length; }
};

Piece piece_of(std::span<const uint8_t> bytes, const Struct& s, uint64_t cut) {
    return Piece{s.kind, s.client, s.clock + cut, s.length - cut, bytes, s};
}

// One update read lazily: only its current struct is held. Skip structs are passed over.
struct Source {
    std::span<const uint8_t> bytes;
    StructReader reader;
    const Struct* cur = nullptr;

    explicit Source(const UpdateView& u) : bytes(u.bytes), reader(StructReader::trusted(u.bytes)) { advance(); }
    const Struct* current() const { return cur; }
    const Struct* advance() {
        do {
            cur = reader.next();
        } while (cur != nullptr && cur->kind == StructKind::Skip);
        return cur;
    }
};

struct HeapEntry {
    uint64_t client;
    uint64_t clock;
    int64_t tie;
    uint32_t source;
};
// Merge order: higher client, then lower clock, then lower tie.
bool goes_first(const HeapEntry& a, const HeapEntry& b) {
    if (a.client != b.client) return a.client > b.client;
    if (a.clock != b.clock) return a.clock < b.clock;
    return a.tie < b.tie;
}

// A four-way heap (shallow: fewer cache misses than a binary one) whose top stays in place while
// its source is worked on and is then replaced: one sift per step instead of a pop and a push.
class SourceHeap {
public:
    void build(std::vector<HeapEntry> entries) {
        h_ = std::move(entries);
        for (size_t i = h_.size() / kWays + 1; i-- > 0;) sift_down(i);
    }
    bool empty() const { return h_.empty(); }
    uint32_t top() const { return h_.front().source; }
    void replace_top(const HeapEntry& e) {
        h_.front() = e;
        sift_down(0);
    }
    void pop_top() {
        h_.front() = h_.back();
        h_.pop_back();
        if (!h_.empty()) sift_down(0);
    }

private:
    static constexpr size_t kWays = 4;

    void sift_down(size_t i) {
        const size_t n = h_.size();
        if (i >= n) return;
        const HeapEntry x = h_[i];
        for (;;) {
            const size_t first = kWays * i + 1;
            if (first >= n) break;
            size_t best = first;
            for (size_t c = first + 1; c < std::min(first + kWays, n); ++c) {
                if (goes_first(h_[c], h_[best])) best = c;
            }
            if (!goes_first(h_[best], x)) break;
            h_[i] = h_[best];
            i = best;
        }
        h_[i] = x;
    }

    std::vector<HeapEntry> h_;
};

std::span<const uint8_t> slice(std::span<const uint8_t> bytes, ByteRange r) {
    return bytes.subspan(r.at, r.len);
}

// Writes structs grouped by client: each group is (count, client, first clock, structs).
class GroupWriter {
public:
    void write(const Piece& p) {
        if (open_ && client_ != p.client) close();
        if (!open_) {
            open_ = true;
            client_ = p.client;
            count_ = 0;
            begin_ = body_.size();
            put_varuint(body_, p.client);
            put_varuint(body_, p.clock);
        }
        ++count_;
        switch (p.kind) {
            case StructKind::Gc:
                body_.push_back(0);
                put_varuint(body_, p.length);
                break;
            case StructKind::Skip:
                body_.push_back(10);
                put_varuint(body_, p.length);
                break;
            case StructKind::Item:
                write_item(p);
                break;
        }
    }

    std::vector<uint8_t> finish() {
        if (open_) close();
        std::vector<uint8_t> out;
        out.reserve(body_.size() + 4 * groups_.size() + 16);
        put_varuint(out, groups_.size());
        for (const auto& g : groups_) {
            put_varuint(out, g.count);
            out.insert(out.end(), body_.begin() + static_cast<ptrdiff_t>(g.begin),
                       body_.begin() + static_cast<ptrdiff_t>(g.end));
        }
        return out;
    }

private:
    struct Group {
        uint64_t count;
        size_t begin, end;
    };

    void close() {
        groups_.push_back({count_, begin_, body_.size()});
        open_ = false;
    }

    void put_id(const Id& id) {
        put_varuint(body_, id.client);
        put_varuint(body_, id.clock);
    }

    void write_item(const Piece& p) {
        const Struct& s = p.src;
        const uint64_t cut = p.clock - s.clock;
        // A cut item's left neighbour is its own preceding unit; the parent then goes unsaid.
        const bool origin = cut > 0 || s.has_origin;
        uint8_t info = s.content;
        if (origin) info |= 0x80;
        if (s.has_right_origin) info |= 0x40;
        if (s.has_parent_sub) info |= 0x20;
        body_.push_back(info);
        if (origin) put_id(cut > 0 ? Id{s.client, p.clock - 1} : s.origin);
        if (s.has_right_origin) put_id(s.right_origin);
        if (!origin && !s.has_right_origin) {
            if (s.parent == ParentKind::RootKey) {
                body_.push_back(1);
                put_var_bytes(body_, slice(p.bytes, s.parent_key));
            } else {
                body_.push_back(0);
                put_id(s.parent_id);
            }
            if (s.has_parent_sub) put_var_bytes(body_, slice(p.bytes, s.parent_sub));
        }
        const auto body = slice(p.bytes, s.body);
        if (cut == 0) {
            body_.insert(body_.end(), body.begin(), body.end());
        } else {
            write_cut_body(s, body, cut);
        }
    }

    // Only contents longer than one unit are ever cut: deleted runs, strings, JSON and Any lists.
    void write_cut_body(const Struct& s, std::span<const uint8_t> body, uint64_t cut) {
        V1Reader r(body);
        switch (s.content) {
            case kDeleted:
                put_varuint(body_, s.length - cut);
                return;
            case kString:
                write_cut_string(r.var_bytes(), cut);
                return;
            case kJson:
            case kAny: {
                const uint64_t n = r.varuint();
                for (uint64_t k = 0; k < cut; ++k) {
                    if (s.content == kJson) {
                        r.var_bytes();
                    } else {
                        skip_any(r);
                    }
                }
                put_varuint(body_, n - cut);
                body_.insert(body_.end(), body.begin() + static_cast<ptrdiff_t>(r.pos()), body.end());
                return;
            }
        }
    }

    // Drops `cut` UTF-16 units; a cut through a surrogate pair leaves U+FFFD for its second half.
    void write_cut_string(std::span<const uint8_t> text, uint64_t cut) {
        size_t at = 0;
        uint64_t units = 0;
        bool split_pair = false;
        while (units < cut) {
            const uint8_t lead = text[at];
            const size_t width = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
            units += width == 4 ? 2 : 1;
            at += width;
            split_pair = units > cut;
        }
        const size_t rest = text.size() - at;
        put_varuint(body_, rest + (split_pair ? sizeof kReplacementChar : 0));
        if (split_pair) body_.insert(body_.end(), kReplacementChar, kReplacementChar + sizeof kReplacementChar);
        body_.insert(body_.end(), text.begin() + static_cast<ptrdiff_t>(at), text.end());
    }

    std::vector<uint8_t> body_;
    std::vector<Group> groups_;
    bool open_ = false;
    uint64_t client_ = 0;
    uint64_t count_ = 0;
    size_t begin_ = 0;
};

void write_merged_deletes(std::span<const UpdateView> updates, std::vector<uint8_t>& out) {
    absl::flat_hash_map<uint64_t, std::vector<DeleteRange>> by_client;
    for (const auto& u : updates) {
        for (const auto& cd : u.deletes) {
            if (cd.ranges.empty()) continue;
            auto& v = by_client[cd.client];
            v.insert(v.end(), cd.ranges.begin(), cd.ranges.end());
        }
    }
    std::vector<uint64_t> clients;
    clients.reserve(by_client.size());
    for (const auto& [client, ranges] : by_client) clients.push_back(client);
    std::sort(clients.begin(), clients.end(), std::greater<>());
    put_varuint(out, clients.size());
    std::vector<DeleteRange> merged;
    for (uint64_t client : clients) {
        auto& ranges = by_client[client];
        std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.clock < b.clock; });
        merged.clear();
        for (const auto& r : ranges) {
            if (!merged.empty() && merged.back().clock + merged.back().length >= r.clock) {
                merged.back().length = std::max(merged.back().length, r.clock + r.length - merged.back().clock);
            } else {
                merged.push_back(r);
            }
        }
        put_varuint(out, client);
        put_varuint(out, merged.size());
        for (const auto& r : merged) {
            put_varuint(out, r.clock);
            put_varuint(out, r.length);
        }
    }
}

}  // namespace

std::vector<uint8_t> merge_updates(std::span<const UpdateView> updates) {
    if (updates.size() == 1) return {updates[0].bytes.begin(), updates[0].bytes.begin() + updates[0].end};

    std::vector<Source> sources;
    sources.reserve(updates.size());
    SourceHeap heap;
    int64_t next_tie = -1;  // a source put back goes before equal ones already waiting
    auto requeue = [&](uint32_t k) {
        if (const Struct* s = sources[k].current()) {
            heap.replace_top({s->client, s->clock, next_tie--, k});
        } else {
            heap.pop_top();
        }
    };
    std::vector<HeapEntry> first;
    first.reserve(updates.size());
    for (const auto& u : updates) {
        const auto k = static_cast<uint32_t>(sources.size());
        sources.emplace_back(u);
        if (const Struct* s = sources.back().current()) first.push_back({s->client, s->clock, k, k});
    }
    heap.build(std::move(first));

    GroupWriter writer;
    Piece cur;
    bool have = false;
    while (!heap.empty()) {
        const uint32_t k = heap.top();
        Source& src = sources[k];
        const Struct* s = src.current();
        const uint64_t client = s->client;
        if (!have) {
            cur = piece_of(src.bytes, *s, 0);
            have = true;
            s = src.advance();
        } else {
            // Pass over what has been written already (the higher clients went first).
            bool passed = false;
            while (s != nullptr && s->end() <= cur.end() && s->client >= cur.client) {
                s = src.advance();
                passed = true;
            }
            if (s == nullptr || s->client != client || (passed && s->clock > cur.end())) {
                requeue(k);
                continue;
            }
            if (client != cur.client) {
                writer.write(cur);
                cur = piece_of(src.bytes, *s, 0);
                s = src.advance();
            } else if (cur.end() < s->clock) {  // a gap in this client's clocks
                writer.write(cur);
                writer.write(Piece{StructKind::Skip, client, cur.end(), s->clock - cur.end(), {}, {}});
                cur = piece_of(src.bytes, *s, 0);
                s = src.advance();
            } else {  // overlap or adjacency: the part already written is cut off
                const Piece next = piece_of(src.bytes, *s, cur.end() - s->clock);
                if (cur.kind == StructKind::Gc && next.kind == StructKind::Gc) {
                    cur.length += next.length;  // the source stays on this struct
                } else {
                    writer.write(cur);
                    cur = next;
                    s = src.advance();
                }
            }
        }
        // Take the source's following structs while they continue this client's clock.
        while (s != nullptr && s->client == client && s->clock == cur.end()) {
            writer.write(cur);
            cur = piece_of(src.bytes, *s, 0);
            s = src.advance();
        }
        requeue(k);
    }
    if (have) writer.write(cur);

    std::vector<uint8_t> out = writer.finish();
    write_merged_deletes(updates, out);
    return out;
}

}  // namespace orvanel::ydoc
