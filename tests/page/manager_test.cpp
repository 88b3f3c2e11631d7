#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

#include "core/storage_metrics.h"
#include "manager_fixture.h"

namespace orvanel::page {
namespace {

constexpr uint64_t k48 = uint64_t{1} << 48;

TEST_F(ManagerTest, FirstAppendMakesOnePageAndMovesTheCursor) {
    auto rid = pm->append(1, bytes_of("0123456789"));
    ASSERT_TRUE(rid) << rid.error().display();
    EXPECT_EQ(*rid, Rid::make(1, 0));
    EXPECT_EQ(pm->append_cursor(1), 10u);
    EXPECT_EQ(file_bytes(1).size(), 65536u);
    EXPECT_EQ(pm->bucket_len(1), 65536u);
    EXPECT_EQ(read_text(*rid, 10), "0123456789");
    EXPECT_EQ(*pm->append(1, bytes_of("ab")), Rid::make(1, 10));
}

TEST_F(ManagerTest, AppendStraddlingAPageEndSplitsAcrossPages) {
    pm->bump_append_cursor(3, 65530);
    auto rid = pm->append(3, bytes_of("ABCDEFGHIJ"));
    ASSERT_TRUE(rid) << rid.error().display();
    EXPECT_EQ(rid->position(), 65530u);
    EXPECT_EQ(pm->append_cursor(3), 65540u);
    EXPECT_EQ(pm->bucket_len(3), 2u * 65536);
    EXPECT_EQ(read_text(*rid, 10), "ABCDEFGHIJ");
    EXPECT_EQ(read_text(Rid::make(3, 65536), 4), "GHIJ");

    // Until flush the bytes live only in dirty cached pages; the file holds zero pages.
    auto before = file_bytes(3);
    EXPECT_EQ(before.size(), 2u * 65536);
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(pm->flush());
    auto after = file_bytes(3);
    EXPECT_EQ(std::string(after.begin() + 65530, after.begin() + 65536), "ABCDEF");
    EXPECT_EQ(std::string(after.begin() + 65536, after.begin() + 65540), "GHIJ");
}

TEST_F(ManagerTest, FortyEightBitLimits) {
    pm->bump_append_cursor(1, k48);
    auto a = pm->append(1, bytes_of("x"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().display(), "codec: append: byte offset 281474976710656 exceeds 48-bit Rid position");

    // One byte below the limit passes the check; the file then cannot grow to 256 TiB, which
    // must come back as an error with the file left whole, never as a crash.
    pm->bump_append_cursor(2, k48 - 1);
    auto b = pm->append(2, bytes_of("xy"));
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().kind(), EngineError::Kind::Codec) << b.error().display();
    EXPECT_EQ(pm->append_cursor(2), k48 - 1);
    EXPECT_EQ(file_bytes(2).size() % 65536, 0u);

    pm->bump_append_cursor(4, k48 - 10);
    auto over = pm->reserve_span(4, 11);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "codec: reserve_span: byte offset 281474976710646 + 11 exceeds 48-bit limit");
    auto exact = pm->reserve_span(4, 10);  // ends exactly at 2^48: allowed by the limit
    ASSERT_FALSE(exact);
    EXPECT_NE(exact.error().kind(), EngineError::Kind::Codec) << exact.error().display();
    auto huge = pm->reserve_span(5, UINT64_MAX);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().display(), "codec: reserve_span: byte offset 0 + 18446744073709551615 exceeds 48-bit limit");
}

TEST_F(ManagerTest, InputErrors) {
    struct Case {
        const char* what;
        Status result;
        std::string text;
    };
    auto st = [](auto r) -> Status { return r ? Status{} : fail(r.error()); };
    const Case cases[] = {
        {"empty append", st(pm->append(1, {})), "codec: append: empty payload"},
        {"empty span", st(pm->reserve_span(1, 0)), "codec: reserve_span: len must be > 0"},
        {"page size", st(pm->allocate_page(1, 4096)), "codec: page_size mismatch: manager expects 65536, got 4096"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().display(), c.text) << c.what;
    }
    EXPECT_EQ(pm->append_cursor(1), 0u);
}

TEST_F(ManagerTest, ReservedSpansAreWrittenWithWriteAt) {
    auto a = pm->reserve_span(2, 70000);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->rid, Rid::make(2, 0));
    EXPECT_EQ(a->len, 70000u);
    EXPECT_EQ(pm->bucket_len(2), 2u * 65536) << "the span's pages exist at once";
    auto b = pm->reserve_span(2, 5);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rid, Rid::make(2, 70000));
    std::vector<uint8_t> payload(70000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(pm->write_at(b->rid, bytes_of("tail!")));
    ASSERT_TRUE(pm->write_at(a->rid, payload));
    EXPECT_EQ(*pm->read_at(a->rid, 70000), payload);
    EXPECT_EQ(read_text(b->rid, 5), "tail!");
    EXPECT_EQ(pm->append_cursor(2), 70005u) << "write_at leaves the cursor alone";
}

// Pieces written one after another land as their joined bytes, wherever their edges fall: inside
// a page, on a page's edge, in a whole page two or more pieces share (joined and cached whole), in
// empty pieces. Each span is reserved after older bytes left reused page buffers dirty, so a whole
// page cached from the wrong bytes shows; read back through the cache and from the file.
TEST_F(ManagerTest, PiecesWrittenInPlaceReadBackAsTheirJoinedBytes) {
    const std::vector<uint8_t> old(8 * 65536, 0xEE);
    auto filled = pm->reserve_span(1, old.size());
    ASSERT_TRUE(filled);
    ASSERT_TRUE(pm->write_at(filled->rid, old));
    ASSERT_TRUE(pm->flush());
    reopen(4);

    struct Case {
        const char* name;
        uint64_t skip;  // bytes reserved before the span, so that it starts there
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"header and body in one page", 10, {32, 900}},
        {"whole first page shared", 0, {32, 3 * 65536 + 5}},
        {"edge on a page's edge", 0, {65536, 65536 + 7}},
        {"shared whole page mid span", 65000, {1536 + 100, 65536 * 2}},
        {"three pieces in one whole page", 0, {10, 20, 65536 - 30, 4}},
        {"empty pieces", 3, {0, 32, 0, 70000, 0}},
        {"one piece", 0, {65536 * 2}},
    };
    uint16_t bucket = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.skip > 0) {
            ASSERT_TRUE(pm->reserve_span(bucket, c.skip));
        }
        std::vector<std::vector<uint8_t>> pieces;
        std::vector<uint8_t> joined;
        for (size_t n : c.pieces) {
            pieces.emplace_back(n);
            for (auto& b : pieces.back()) b = static_cast<uint8_t>(joined.size() * 7 + pieces.size());
            for (uint8_t b : pieces.back()) joined.push_back(b);
        }
        auto span = pm->reserve_span(bucket, joined.size());
        ASSERT_TRUE(span);
        const std::vector<std::span<const uint8_t>> parts(pieces.begin(), pieces.end());
        auto written = pm->write_pieces_at(span->rid, parts);
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(*pm->read_at(span->rid, joined.size()), joined);
        ASSERT_TRUE(pm->flush());
        reopen(4);
        EXPECT_EQ(*pm->read_at(span->rid, joined.size()), joined) << "from the file";
        ++bucket;
    }
}

// Pages a span covers whole are cached by their write, with its bytes, and never zeroed first;
// their slots come back holding older records' bytes. None of those may show: not in the pages a
// span covers in part, nor in a span whose write never came.
TEST_F(ManagerTest, OlderBytesInReusedPageBuffersNeverShow) {
    const std::vector<uint8_t> old(8 * 65536, 0xEE);
    auto filled = pm->reserve_span(1, old.size());
    ASSERT_TRUE(filled);
    ASSERT_TRUE(pm->write_at(filled->rid, old));
    EXPECT_EQ(pm->dirty_pages(), 8u);
    ASSERT_TRUE(pm->flush());
    reopen(4);  // the old cache's buffers are taken again by the new one's pages
    EXPECT_EQ(*pm->read_at(filled->rid, old.size()), old) << "whole pages written through to their file";

    const auto zeros = [](const std::vector<uint8_t>& v) {
        return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
    };
    auto head = pm->reserve_span(2, 100);
    ASSERT_TRUE(head);
    ASSERT_TRUE(pm->write_at(head->rid, std::vector<uint8_t>(100, 1)));
    // Pages 0 and 3 in part, 1 and 2 whole; the writer fails before it writes.
    auto unwritten = pm->reserve_span(2, 3 * 65536);
    ASSERT_TRUE(unwritten);
    auto read = pm->read_at(unwritten->rid, unwritten->len);
    ASSERT_TRUE(read);
    EXPECT_TRUE(zeros(*read));
    auto tail = pm->reserve_span(2, 3 * 65536);
    ASSERT_TRUE(tail);
    std::vector<uint8_t> body(tail->len);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_TRUE(pm->write_at(tail->rid, body));
    EXPECT_EQ(*pm->read_at(tail->rid, body.size()), body);
    const uint64_t end = tail->rid.position() + body.size();
    auto after = pm->read_at(Rid::make(2, end), 7 * 65536 - end);
    ASSERT_TRUE(after);
    EXPECT_TRUE(zeros(*after)) << "the rest of the last page";
    ASSERT_TRUE(pm->flush());
    reopen();
    EXPECT_EQ(*pm->read_at(tail->rid, body.size()), body);
    auto file = file_bytes(2);
    ASSERT_EQ(file.size(), 7u * 65536);
    EXPECT_TRUE(zeros(std::vector<uint8_t>(file.begin() + 100, file.begin() + 100 + 3 * 65536)));
}

TEST_F(ManagerTest, ReadsOfMissingAndUnwrittenBytes) {
    // Zero-length access touches nothing, not even the file.
    auto none = pm->read_at(Rid::make(9, 123456), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(pm->write_at(Rid::make(9, 5), {}));
    EXPECT_FALSE(fs::path_exists(bucket_path(9)));

    // A bucket that exists but is empty: every read is PageNotFound.
    EXPECT_EQ(pm->bucket_len(9), 0u);
    EXPECT_TRUE(fs::path_exists(bucket_path(9)));
    auto miss = pm->read_at(Rid::make(9, 0), 1);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().display(), "page not found: PageId(" + std::to_string(PageId(9, 0).raw()) + ")");

    // Writing three pages past the end allocates the pages between, which read as zeros.
    ASSERT_TRUE(pm->write_at(Rid::make(9, 3 * 65536 + 100), bytes_of("far")));
    EXPECT_EQ(pm->bucket_len(9), 4u * 65536);
    auto gap = pm->read_at(Rid::make(9, 0), 3 * 65536 + 100);
    ASSERT_TRUE(gap);
    EXPECT_TRUE(std::all_of(gap->begin(), gap->end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(read_text(Rid::make(9, 3 * 65536 + 100), 3), "far");

    // Past the last page: PageNotFound naming the first missing page, and nothing allocated,
    // even for a length no buffer could hold.
    for (uint64_t len : {uint64_t{65437}, uint64_t{1} << 62, UINT64_MAX}) {
        auto past = pm->read_at(Rid::make(9, 3 * 65536 + 100), len);
        ASSERT_FALSE(past) << len;
        EXPECT_EQ(past.error().page_id(), PageId(9, 4));
    }
    EXPECT_EQ(pm->bucket_len(9), 4u * 65536);
}

TEST_F(ManagerTest, AllocatedPagesCountBeforeFlush) {
    for (uint64_t n = 0; n < 3; ++n) EXPECT_EQ(*pm->allocate_page(6, kPageSize), PageId(6, n));
    EXPECT_EQ(pm->bucket_len(6), 196608u);
    EXPECT_EQ(file_bytes(6).size(), 196608u);
    EXPECT_EQ(pm->append_cursor(6), 0u) << "allocation does not move the cursor";
    EXPECT_EQ(*pm->append(6, bytes_of("a")), Rid::make(6, 0));
}

TEST_F(ManagerTest, APartialLastPageIsCompletedWithZerosAtOpen) {
    // A file cut off a page boundary (a torn growth, a damaged copy) keeps the bytes it holds;
    // the rest of its last page reads as zeros and every later write is accepted.
    {
        auto f = fs::File::open(bucket_path(1), fs::OpenMode::Create);
        ASSERT_TRUE(f->write_all_at(bytes_of("whole page"), 0));
        ASSERT_TRUE(f->write_all_at(bytes_of("torn"), 65536));
        ASSERT_TRUE(f->truncate(65536 + 4));
    }
    EXPECT_EQ(pm->bucket_len(1), 2u * 65536);
    EXPECT_EQ(file_bytes(1).size(), 2u * 65536);
    EXPECT_EQ(read_text(Rid::make(1, 0), 10), "whole page");
    EXPECT_EQ(read_text(Rid::make(1, 65536), 8), std::string("torn") + std::string(4, '\0'));
    pm->bump_append_cursor(1, 65536 + 4);
    auto a = pm->append(1, bytes_of("more"));
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(pm->flush());
    reopen();
    EXPECT_EQ(read_text(Rid::make(1, 65536), 8), "tornmore");
}

TEST_F(ManagerTest, RestartKeepsFlushedBytesAndStartsCursorsAtZero) {
    ASSERT_TRUE(pm->append(1, bytes_of("hello")));
    ASSERT_TRUE(pm->append(1, bytes_of(" world")));
    ASSERT_TRUE(pm->flush());
    ASSERT_TRUE(pm->append(1, bytes_of("lost")));  // never flushed
    reopen();
    EXPECT_EQ(pm->bucket_len(1), 65536u);
    EXPECT_EQ(read_text(Rid::make(1, 0), 15), std::string("hello world") + std::string(4, '\0'));
    EXPECT_EQ(pm->append_cursor(1), 0u);
    EXPECT_EQ(*pm->append(1, bytes_of("H")), Rid::make(1, 0)) << "without a bump appends start again at 0";
    pm->bump_append_cursor(1, 11);
    pm->bump_append_cursor(1, 3);  // never moves back
    EXPECT_EQ(*pm->append(1, bytes_of("!")), Rid::make(1, 11));
    EXPECT_EQ(read_text(Rid::make(1, 0), 12), "Hello world!");
    // New pages continue after the file's existing ones.
    EXPECT_EQ(*pm->allocate_page(1, kPageSize), PageId(1, 1));
}

TEST_F(ManagerTest, FlushWithAFullDirtyQueue) {
    // 64 cache pages and 64 queue slots; 100 dirty pages overflow the queue, and the cache
    // holds them all since dirty pages are never evicted.
    for (uint64_t n = 0; n < 100; ++n) {
        std::string s = "page-" + std::to_string(n);
        ASSERT_TRUE(pm->write_at(Rid::make(1, n * 65536 + 17), bytes_of(s)));
    }
    EXPECT_EQ(pm->dirty_pages(), 100u);
    EXPECT_TRUE(pm->dirty_pages_at_capacity());
    EXPECT_GE(pm->cache().size(), 100u);
    // A rewrite of the first page after the queue filled up.
    ASSERT_TRUE(pm->write_at(Rid::make(1, 17), bytes_of("PAGE-0")));
    ASSERT_TRUE(pm->flush());
    EXPECT_EQ(pm->dirty_pages(), 0u);
    EXPECT_FALSE(pm->dirty_pages_at_capacity());

    auto file = file_bytes(1);
    ASSERT_EQ(file.size(), 100u * 65536);
    EXPECT_EQ(std::string(file.begin() + 17, file.begin() + 23), "PAGE-0");
    reopen();
    for (uint64_t n = 1; n < 100; ++n) {
        std::string s = "page-" + std::to_string(n);
        EXPECT_EQ(read_text(Rid::make(1, n * 65536 + 17), s.size()), s);
    }
    // Clean pages are evictable again: the cache settles back near its capacity.
    for (uint64_t n = 0; n < 100; ++n) ASSERT_TRUE(pm->read_at(Rid::make(1, n * 65536), 1));
    EXPECT_LE(pm->cache().size(), 65u);
}

// What the page layer reports to the storage counters: a page written per page a bucket file
// grows by (zeros at first) and per dirty page a flush writes back, every page of a file put
// in a bucket's place, a miss and a page read per page loaded from its file, a hit per look-up the
// cache answers, and an eviction per page dropped to make room.
std::array<std::atomic<uint64_t>, 7> g_raised;
void record_raise(storage_metrics::Counter counter, uint64_t by) {
    g_raised[static_cast<size_t>(counter)] += by;
}
uint64_t raised(storage_metrics::Counter counter) {
    return g_raised[static_cast<size_t>(counter)].exchange(0);
}

TEST_F(ManagerTest, StorageCountersCountWhatTheCacheAndTheFilesDid) {
    using C = storage_metrics::Counter;
    for (auto& n : g_raised) n = 0;
    storage_metrics::install(record_raise);
    for (uint64_t n = 0; n < 100; ++n) ASSERT_TRUE(pm->write_at(Rid::make(1, n * 65536), bytes_of("x")));
    EXPECT_EQ(raised(C::PagesWritten), 100u) << "the file grew by 100 pages before any flush";
    ASSERT_TRUE(pm->flush());
    EXPECT_EQ(raised(C::PagesWritten), 100u) << "the 100 dirty pages written back";
    EXPECT_EQ(raised(C::PagesRead), 0u) << "new pages are made in the cache, not read";
    (void)raised(C::CacheHits);
    (void)raised(C::CacheMisses);

    reopen();  // 64 cache pages
    for (uint64_t n = 0; n < 100; ++n) ASSERT_TRUE(pm->read_at(Rid::make(1, n * 65536), 1));
    EXPECT_EQ(raised(C::CacheMisses), 100u);
    EXPECT_EQ(raised(C::PagesRead), 100u);
    EXPECT_EQ(raised(C::CacheHits), 0u);
    EXPECT_GE(raised(C::CacheEvictions), 100u - 65u);
    ASSERT_TRUE(pm->read_at(Rid::make(1, 99 * 65536), 1));
    EXPECT_EQ(raised(C::CacheHits), 1u);
    EXPECT_EQ(raised(C::CacheMisses), 0u);
    ASSERT_TRUE(pm->flush());
    EXPECT_EQ(raised(C::PagesWritten), 0u) << "clean pages are not written";

    const fs::Path replacement = dir / "replacement";
    {
        auto file = fs::File::open(replacement, fs::OpenMode::CreateTruncate);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all_at(std::vector<uint8_t>(3 * 65536, 7), 0));
    }
    ASSERT_TRUE(pm->replace_bucket(1, replacement, 10));
    EXPECT_EQ(raised(C::PagesWritten), 3u) << "a replaced bucket's pages are all new in it";
    storage_metrics::install(nullptr);
}

TEST_F(ManagerTest, BucketsAreSeparateFiles) {
    ASSERT_TRUE(pm->append(1, bytes_of("one")));
    ASSERT_TRUE(pm->append(9001, bytes_of("nine")));
    ASSERT_TRUE(pm->flush());
    EXPECT_TRUE(fs::path_exists(folder / "data.1.65536.v1.bucket"));
    EXPECT_TRUE(fs::path_exists(folder / "data.9001.65536.v1.bucket"));
    auto f = file_bytes(9001);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "nine");
}

}  // namespace
}  // namespace orvanel::page
