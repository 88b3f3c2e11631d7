// The bytes a connection hands its session, less the resets of streams its client never opened,
// whatever the reads cut them into.
#include "transport/idle_reset_filter.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace orvanel::transport {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes head(uint32_t length, uint8_t type, uint32_t stream) {
    return {uint8_t(length >> 16), uint8_t(length >> 8),  uint8_t(length),      type,           0,
            uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
}

Bytes sized_frame(uint8_t type, uint32_t stream, size_t length) {
    Bytes f = head(uint32_t(length), type, stream);
    f.insert(f.end(), length, uint8_t(0x40 + stream));
    return f;
}

TEST(IdleResetFilter, TakesOutOnlyResetsOfStreamsNeverOpenedWhereverTheReadsCut) {
    constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::vector<std::pair<Bytes, bool>> frames{
        {sized_frame(4, 0, 6), true},      // SETTINGS
        {sized_frame(1, 1, 20), true},     // HEADERS opening 1
        {sized_frame(3, 3, 4), false},     // reset of 3, never opened
        {sized_frame(0, 1, 7), true},      // DATA of 1
        {sized_frame(3, 1, 4), true},      // reset of 1, opened
        {sized_frame(3, 0, 4), true},      // reset of the connection: the session's to judge
        {sized_frame(3, 9, 5), true},      // a reset of another length: the session's to judge
        {sized_frame(1, 5, 12), true},     // HEADERS opening 5
        {sized_frame(3, 3, 4), true},      // 3 is below 5: no longer idle
        {sized_frame(3, 2, 4), true},      // an even stream is the server's
        {sized_frame(3, 0x7f, 4), false},  // never opened
        {sized_frame(8, 0, 4), true},      // WINDOW_UPDATE
    };
    Bytes in(preface.begin(), preface.end());
    Bytes want = in;
    for (const auto& [f, kept] : frames) {
        in.insert(in.end(), f.begin(), f.end());
        if (kept) want.insert(want.end(), f.begin(), f.end());
    }
    for (size_t cut = 1; cut <= in.size(); ++cut) {
        IdleResetFilter filter;
        Bytes got;
        for (size_t at = 0; at < in.size(); at += cut) {
            const size_t n = std::min(cut, in.size() - at);
            filter.pass(std::span<const uint8_t>(in).subspan(at, n),
                        [&](std::span<const uint8_t> part) { got.insert(got.end(), part.begin(), part.end()); });
        }
        ASSERT_EQ(got, want) << "reads of " << cut << " bytes";
    }
}

}  // namespace
}  // namespace orvanel::transport
