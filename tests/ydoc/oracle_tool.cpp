// Serves the v1 layer to the JavaScript oracle script: reads framed requests on stdin, answers
// each on stdout. Frame: op byte, u32 count, then count × (u32 length, bytes); little-endian.
// Ops: 'M' merge the updates, 'S' lone-update state vector of one update, 'C' decode only.
// Answer: status byte (1 accepted, 0 refused), u32 length, the bytes or the refusal text.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "ydoc/merge.h"
#include "ydoc/state_vector.h"
#include "ydoc/update.h"

namespace {

using namespace orvanel;
using namespace orvanel::ydoc;

void answer(std::vector<uint8_t>& out, bool ok, std::span<const uint8_t> body) {
    out.push_back(ok ? 1 : 0);
    put_u32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

void refuse(std::vector<uint8_t>& out, const UpdateError& e) {
    answer(out, false, as_bytes(e.text()));
}

}  // namespace

int main() {
    std::vector<uint8_t> in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> out;
    size_t p = 0;
    auto u32 = [&] {
        if (in.size() - p < 4) std::exit(3);
        uint32_t v = get_u32(in, p);
        p += 4;
        return v;
    };
    while (p < in.size()) {
        const uint8_t op = in[p++];
        const uint32_t n = u32();
        std::vector<std::span<const uint8_t>> items;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t len = u32();
            if (in.size() - p < len) return 3;
            items.emplace_back(in.data() + p, len);
            p += len;
        }
        std::vector<UpdateView> views;
        const UpdateError* failed = nullptr;
        UpdateError error;
        for (auto item : items) {
            auto v = decode_update(item);
            if (!v) {
                error = v.error();
                failed = &error;
                break;
            }
            views.push_back(std::move(*v));
        }
        if (failed != nullptr) {
            refuse(out, *failed);
            continue;
        }
        switch (op) {
            case 'M':
                answer(out, true, merge_updates(views));
                break;
            case 'S':
                answer(out, true, encode_state_vector(lone_update_state_vector(views.at(0))));
                break;
            case 'C':
                answer(out, true, {});
                break;
            default:
                return 4;
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
