// Episode journal: numbered durable frames, compression threshold, replay bounds, torn tails,
// failed writes and kills during appends.
#include "episode/journal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/bytes.h"
#include "core/log.h"
#include "episode/chain.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvanel::episode {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// The time is 1,000,000 plus the id, so these records sort by time as they do by id, and two calls
// with equal arguments give equal records to compare against. An encoded record takes 84 bytes
// plus the actor's length plus 8 per rid; with the defaults that is 84 + 5 + 8 = 97.
EpisodeRecord make_record(uint64_t id, std::string actor = "agent", std::vector<uint64_t> subjects = {1},
                          std::vector<uint64_t> props = {}) {
    EpisodeRecord r;
    r.header = EpisodeRecord::header_at(1'000'000 + static_cast<int64_t>(id));
    r.ulid = EpisodeUlid{id, 0};
    r.actor = std::move(actor);
    r.intent = 2;
    r.subject_rids = std::move(subjects);
    r.propagation_rids = std::move(props);
    r.conflict_class = ConflictClass::A;
    return r;
}

std::vector<uint8_t> read_bytes(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const stdfs::path& p, std::span<const uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The length field counts the flags byte and the payload but not itself: a 97-byte payload gives
// length 98 and a frame of 102 bytes. Even an empty payload gives length 1, which leaves 0 free to
// mark the end.
std::vector<uint8_t> frame(uint8_t flags, std::span<const uint8_t> payload) {
    std::vector<uint8_t> f(5 + payload.size());
    store_le(f.data(), static_cast<uint32_t>(payload.size() + 1));
    f[4] = flags;
    std::copy(payload.begin(), payload.end(), f.begin() + 5);
    return f;
}

std::vector<uint8_t> encoded(const EpisodeRecord& r) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(r.encode(out).has_value());
    return out;
}

// Frame numbers start at 1, so the 0 returned on failure cannot match an expected number.
uint32_t append_ok(EpisodeJournal& j, const EpisodeRecord& r) {
    auto a = j.append(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().display());
    return a ? a->number : 0;
}

class JournalTest : public ::testing::Test {
protected:
    // Injected faults live outside the fixture; one left unused by a failed assertion would hit
    // the next test.
    void TearDown() override { fs::faults::clear(); }
    // `path` is initialised from `dir`, and members are initialised in declaration order, so `dir`
    // has to come first.
    TempDir dir;
    stdfs::path path = dir / "episodes.journal";
};

TEST_F(JournalTest, FramesAreNumberedAcrossReopens) {
    {
        auto j = EpisodeJournal::open(path);
        ASSERT_TRUE(j.has_value());
        EXPECT_EQ((*j)->next_frame_no(), 1u);
        EXPECT_TRUE(stdfs::exists(path));
        EXPECT_EQ(append_ok(**j, make_record(10)), 1u);
        EXPECT_EQ(append_ok(**j, make_record(11)), 2u);
        EXPECT_TRUE((*j)->read_index([](const EpisodeIndex& i) { return i.contains(EpisodeUlid{11, 0}); }));
    }
    std::vector<uint32_t> seen;
    auto j = EpisodeJournal::open(path, [&](uint32_t n, const EpisodeRecord& r) {
        seen.push_back(n);
        EXPECT_EQ(r.ulid.low, 9u + n);
    });
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(append_ok(**j, make_record(12)), 3u);
    auto all = EpisodeJournal::replay(path);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[2], make_record(12));
}

TEST_F(JournalTest, RepeatedIdWritesNothing) {
    auto j = std::move(*EpisodeJournal::open(path));
    append_ok(*j, make_record(5));
    const auto size = stdfs::file_size(path);
    // The id alone decides: a different actor under a stored id is not an update. The append
    // succeeds without writing, and number 2 stays free for the next new record.
    auto again = j->append(make_record(5, "someone else"));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->written);
    EXPECT_EQ(again->number, 0u);  // the stored record's header episode_id
    EXPECT_EQ(stdfs::file_size(path), size);
    EXPECT_EQ(j->next_frame_no(), 2u);
    EXPECT_EQ(j->read_index([](const EpisodeIndex& i) { return i.find(EpisodeUlid{5, 0})->actor; }), "agent");
}

TEST_F(JournalTest, CompressionStartsAt513Bytes) {
    std::mt19937_64 rng(7);
    // 84 fixed bytes, 5 of actor and 53 rids of 8 bytes make 513, one above the limit. The ids and
    // the time are random as well, to leave zstd little to shrink.
    std::vector<uint64_t> noise(53);
    for (auto& v : noise) v = rng();
    EpisodeRecord noisy = make_record(3, "abcde", noise);
    noisy.ulid = EpisodeUlid{rng(), rng()};
    noisy.parent_ulid = EpisodeUlid{rng(), rng()};
    noisy.header.valid_at = static_cast<int64_t>(rng() >> 1);
    {
        // Confirms with the library itself that this record does not get smaller at level 3;
        // otherwise a raw frame in the last case would say nothing about the fallback.
        auto plain = encoded(noisy);
        std::vector<uint8_t> packed(ZSTD_compressBound(plain.size()));
        ASSERT_GE(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3), plain.size());
    }
    struct Case {
        EpisodeRecord record;
        size_t encoded;
        uint8_t flags;
    } cases[] = {
        {make_record(1, std::string(428, 'a'), {}), 512, 0},  // compressible, but at the limit: raw
        {make_record(2, std::string(429, 'a'), {}), 513, 1},  // compressible: zstd
        {noisy, 513, 0},                                      // zstd would not shrink it: raw
    };
    auto j = std::move(*EpisodeJournal::open(path));
    uint64_t at = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(c.record.encoded_size(), c.encoded);
        append_ok(*j, c.record);
        auto bytes = read_bytes(path);
        const uint32_t d = get_u32(bytes, at);
        EXPECT_EQ(bytes[at + 4], c.flags) << c.encoded;
        if (c.flags == 0)
            EXPECT_EQ(d, c.encoded + 1);
        else
            EXPECT_LT(d, c.encoded + 1);
        at += 4 + d;
    }
    auto all = EpisodeJournal::replay(path);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*all)[i], cases[i].record);
}

// The system python reads our raw frames independently of our own reader.
TEST_F(JournalTest, PythonReadsTheFrames) {
    {
        auto j = std::move(*EpisodeJournal::open(path));
        append_ok(*j, make_record(1, "alpha", {7, 8}));
        append_ok(*j, make_record(2, "beta", {}, {9}));
    }
    // `d` includes the flags byte, so the payload ends at p+4+d. Within it the low half of the id
    // is at 32, the actor's length at 64 and its text at 66; the intent follows at 66+n and the
    // subject count at 67+n. Both records are small enough to be stored raw, so no zstd is needed
    // here.
    const std::string script =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read();p=0;out=[]\n"
        "while p+4<=len(b):\n"
        " d,=struct.unpack_from('<I',b,p);fl=b[p+4];pl=b[p+5:p+4+d]\n"
        " n,=struct.unpack_from('<H',pl,64);actor=pl[66:66+n].decode()\n"
        " lo,=struct.unpack_from('<Q',pl,32);a,=struct.unpack_from('<I',pl,67+n)\n"
        " out.append('%d:%s:%d:%d:%d'%(fl,actor,lo,pl[66+n],a));p+=4+d\n"
        "print(' '.join(out))\n";
    write_bytes(dir / "read.py", as_bytes(script));
    auto out = testing::run_command("/usr/bin/python3 " + (dir / "read.py").string() + " " + path.string());
    // Each item is flags, actor, id, intent and subject count. The second record ends in 0 because
    // its rid 9 is a propagation rid, which is counted separately.
    EXPECT_EQ(out, "0:alpha:1:2:2 0:beta:2:2:0\n");
}

// The zstd tool reading from a pipe writes no content size: the bound must hold without one.
TEST_F(JournalTest, ReadsFramesCompressedByTheZstdTool) {
    EpisodeRecord big = make_record(77, std::string(2000, 'q'), {1, 2, 3});
    write_bytes(dir / "rec.bin", encoded(big));
    const auto rec = (dir / "rec.bin").string();
    testing::run_command("cat " + rec + " | zstd -3 -q -c > " + rec + ".pipe.zst");
    testing::run_command("zstd -3 -q -f " + rec + " -o " + rec + ".file.zst");
    auto piped = read_bytes(rec + ".pipe.zst");
    auto filed = read_bytes(rec + ".file.zst");
    ASSERT_FALSE(piped.empty());
    ASSERT_FALSE(filed.empty());
    EXPECT_EQ(ZSTD_getFrameContentSize(piped.data(), piped.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(ZSTD_getFrameContentSize(filed.data(), filed.size()), encoded(big).size());

    std::vector<uint8_t> image = frame(1, piped);
    auto second = frame(1, filed);
    image.insert(image.end(), second.begin(), second.end());
    auto flags2 = frame(2, encoded(make_record(78)));  // bit 0 clear: raw
    image.insert(image.end(), flags2.begin(), flags2.end());
    write_bytes(path, image);
    auto all = EpisodeJournal::replay(path);
    ASSERT_TRUE(all.has_value()) << all.error().display();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0], big);
    EXPECT_EQ((*all)[1], big);
    EXPECT_EQ((*all)[2].ulid.low, 78u);

    // And the tool reads what we wrote.
    auto j = std::move(*EpisodeJournal::open(dir / "ours.journal"));
    append_ok(*j, big);
    auto ours = read_bytes(dir / "ours.journal");
    ASSERT_EQ(ours[4], 1);
    // Behind the 4 length bytes and the flags byte lies a plain zstd frame, which the tool can
    // read by itself.
    write_bytes(dir / "ours.zst", std::span(ours).subspan(5));
    // od prints one number per byte, so the word count is the decoded size: 84 + 2000 + 3 * 8 =
    // 2108.
    auto plain = testing::run_command("zstd -d -q -c " + (dir / "ours.zst").string() + " | od -An -v -tu1 | wc -w");
    EXPECT_EQ(std::stoul(plain), encoded(big).size());
}

// Compresses `content` zero bytes in pieces of 1 MiB, so the input is not held in memory whole.
// Without a declared size the library leaves it out of the frame header as long as the content
// takes more than one piece; when the first call already ends the frame, it knows the size and
// writes it. The test's 64 MiB take 64 pieces.
std::vector<uint8_t> zeros_frame(size_t content, bool declare_size) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    if (declare_size) ZSTD_CCtx_setPledgedSrcSize(cctx, content);
    std::vector<uint8_t> chunk(1 << 20, 0), out(ZSTD_CStreamOutSize());
    std::vector<uint8_t> result;
    size_t left = content;
    while (true) {
        size_t n = std::min(left, chunk.size());
        left -= n;
        ZSTD_inBuffer in{chunk.data(), n, 0};
        // `left` is already reduced here, so the last piece itself ends the frame. For 64 MiB + 1
        // that is the 65th piece, of one byte.
        const auto mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
        size_t rest;
        // An output buffer may fill before the work is done. While more input follows, the loop
        // runs until this piece is consumed; at the end it runs until the library returns 0, since
        // stopping earlier would lose buffered output.
        do {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            rest = ZSTD_compressStream2(cctx, &o, &in, mode);
            result.insert(result.end(), out.begin(), out.begin() + static_cast<long>(o.pos));
        } while (mode == ZSTD_e_end ? rest != 0 : in.pos < in.size);
        if (left == 0) break;
    }
    ZSTD_freeCCtx(cctx);
    return result;
}

// The index read from a journal file is the index of its records in file order, and a frame
// that fails the replay fails it too.
TEST_F(JournalTest, AJournalFileIndexesAsItsRecords) {
    const std::vector<EpisodeRecord> records = {make_record(3, "a", {5}), make_record(1, "b", {5, 6}),
                                                make_record(2, "a", {6})};
    {
        auto j = EpisodeJournal::open(path);
        ASSERT_TRUE(j.has_value());
        for (const auto& r : records) append_ok(**j, r);
    }
    auto index = EpisodeIndex::from_journal(path);
    ASSERT_TRUE(index.has_value()) << index.error().display();
    const EpisodeIndex expected = EpisodeIndex::build(records, 1);
    ASSERT_EQ(index->size(), 3u);
    for (const auto& r : records) EXPECT_EQ(*index->find(r.ulid), r);
    for (uint64_t rid : {5, 6}) EXPECT_EQ(index->ulids_for_rid(rid), expected.ulids_for_rid(rid)) << rid;
    // By time, not by file order: record 3 was written first, but its time 1,000,003 is later than
    // 1,000,002.
    EXPECT_EQ(index->ulids_for_actor("a"), (std::vector<EpisodeUlid>{EpisodeUlid{2, 0}, EpisodeUlid{3, 0}}));

    auto bytes = read_bytes(path);
    // The frame is complete and flagged as compressed, but its bytes are no zstd frame. That is an
    // error, unlike a torn tail, which opening cuts off.
    const auto bad = frame(1, std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    write_bytes(path, bytes);
    EXPECT_EQ(EpisodeIndex::from_journal(path).error().display(), "codec: zstd decode: Unknown frame descriptor");
}

TEST_F(JournalTest, DecompressionIsBoundedAt64MiB) {
    const size_t limit = 64u << 20;
    // With the size declared, the bound can be checked from the header; without it, only decoding
    // shows that the content is one byte too long. Both must give the same error.
    for (bool declared : {false, true}) {
        write_bytes(path, frame(1, zeros_frame(limit + 1, declared)));
        auto r = EpisodeJournal::replay(path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "codec: zstd decode: Destination buffer is too small") << declared;
        auto j = EpisodeJournal::open(path);
        ASSERT_FALSE(j.has_value());
        EXPECT_EQ(j.error().display(), "codec: zstd decode: Destination buffer is too small");
    }
    // Exactly 64 MiB passes the bound; the zeros then fail as a record, not as zstd.
    write_bytes(path, frame(1, zeros_frame(limit, false)));
    EXPECT_EQ(EpisodeJournal::replay(path).error().display(), "codec: bad record kind 0");
    // A corrupt frame reports the library's text.
    write_bytes(path, frame(1, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(EpisodeJournal::replay(path).error().display(), "codec: zstd decode: Unknown frame descriptor");
}

TEST_F(JournalTest, ReplayStopsAtZeroLengthAndFailsOnBadFrames) {
    auto one = frame(0, encoded(make_record(1)));
    std::vector<uint8_t> image = one;
    image.insert(image.end(), {0, 0, 0, 0});
    image.insert(image.end(), one.begin(), one.end());  // unreachable behind the zero length
    write_bytes(path, image);
    EXPECT_EQ(EpisodeJournal::replay(path)->size(), 1u);

    auto bad = one;
    // Length 1 is a whole frame with an empty payload, so it is decoded and fails, where a length
    // of 0 would just end the replay.
    auto d1 = frame(0, {});
    bad.insert(bad.end(), d1.begin(), d1.end());
    write_bytes(path, bad);
    EXPECT_EQ(EpisodeJournal::replay(path).error().display(), "codec: record header needs 32 bytes, got 0");
    EXPECT_EQ(EpisodeJournal::open(path).error().display(), "codec: record header needs 32 bytes, got 0");
}

// Big journals are decoded by several threads: the order, the count and the earliest error
// must be those of a one-by-one replay.
TEST_F(JournalTest, LargeJournalReplaysInOrderAndReportsTheFirstError) {
    std::vector<uint8_t> image;
    const uint64_t n = 10'000;
    std::vector<size_t> starts;
    for (uint64_t i = 1; i <= n; ++i) {
        starts.push_back(image.size());
        auto f = frame(0, encoded(make_record(i, "a" + std::to_string(i % 13), {i % 50})));
        image.insert(image.end(), f.begin(), f.end());
    }
    write_bytes(path, image);
    {
        uint32_t expect = 0;
        auto j = EpisodeJournal::open(path, [&](uint32_t no, const EpisodeRecord& r) {
            // The visitor must be called in file order even when decoding is spread over threads.
            EXPECT_EQ(no, ++expect);
            EXPECT_EQ(r.ulid.low, no);
        });
        ASSERT_TRUE(j.has_value());
        EXPECT_EQ((*j)->next_frame_no(), n + 1);
        EXPECT_EQ((*j)->read_index([](const EpisodeIndex& i) { return i.ulids_for_rid(7).size(); }), n / 50);
        EXPECT_EQ(EpisodeJournal::replay(path)->size(), n);
    }
    // Break frames 9,000 (intent) and 3,000 (class): the earlier one is reported.
    const size_t intent_off = 66 + 1 + std::to_string(9000 % 13).size();
    // The 5 skips length and flags. 9000 % 13 is 4, so the actor is "a4" and the intent sits at 66
    // + 2 = 68.
    image[starts[8999] + 5 + intent_off] = 0;
    // After the actor come the intent, a 4-byte count, one subject of 8 bytes and another 4-byte
    // count, which puts the class at 75 + n + 8. 3000 % 13 is 10, so the actor "a10" has n = 3 and
    // the offset is 86.
    const size_t class_off = 75 + 1 + std::to_string(3000 % 13).size() + 8;
    image[starts[2999] + 5 + class_off] = 7;
    write_bytes(path, image);
    // A thread may reach frame 9,000 first, yet the answer must be the class error of frame 3,000.
    EXPECT_EQ(EpisodeJournal::open(path).error().display(), "episode: bad class 7");
    EXPECT_EQ(EpisodeJournal::replay(path).error().display(), "episode: bad class 7");
}

TEST_F(JournalTest, TornTailIsCutOnlyByTheOwningOpen) {
    {
        auto j = std::move(*EpisodeJournal::open(path));
        for (uint64_t i = 1; i <= 3; ++i) append_ok(*j, make_record(i));
    }
    const auto full = read_bytes(path);
    // Each frame is 102 bytes, so the file has 306 and the third frame starts at 204.
    const uint64_t third_at = full.size() - (4 + 1 + make_record(3).encoded_size());
    // The cuts at 205, 208, 209 and 305 end inside the length field, right after it, right after
    // the flags byte, and one byte before the frame is complete.
    for (uint64_t cut : {third_at + 1, third_at + 4, third_at + 5, uint64_t(full.size() - 1)}) {
        write_bytes(path, std::span(full).first(cut));
        log::ScopedCapture capture;
        auto j = std::move(*EpisodeJournal::open(path));
        EXPECT_EQ(stdfs::file_size(path), third_at) << cut;
        EXPECT_EQ(capture.find("episode journal: unreadable tail cut before the next append").size(), 1u);
        EXPECT_EQ(append_ok(*j, make_record(30)), 3u);
        auto all = EpisodeJournal::replay(path);
        ASSERT_EQ(all->size(), 3u);
        EXPECT_EQ((*all)[2].ulid.low, 30u);
    }
    // Bytes behind a zero length field are as unreadable as a torn frame: cut too.
    auto image = std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(third_at));
    image.insert(image.end(), {0, 0, 0, 0, 9, 9});
    write_bytes(path, image);
    auto j = std::move(*EpisodeJournal::open(path));
    EXPECT_EQ(append_ok(*j, make_record(40)), 3u);
    EXPECT_EQ(EpisodeJournal::replay(path)->back().ulid.low, 40u);

    // Whatever is cut is first kept beside the journal: a damaged length field in the middle
    // hides whole frames behind it. A tail of zero bytes holds nothing and is not kept.
    for (const auto& damaged : std::vector<std::array<uint8_t, 4>>{{0, 0, 0, 0}, {0xff, 0xff, 0xff, 0x7f}}) {
        for (const auto& e : stdfs::directory_iterator(path.parent_path()))
            if (e.path() != path) stdfs::remove(e.path());
        auto broken = full;
        // 204 - 102 = 102. Damaging the length there makes frames 2 and 3 unreadable: one value is
        // 0, the other is 0x7fffffff in little-endian order and points far beyond the end of the
        // file.
        const uint64_t second_at = third_at - (4 + 1 + make_record(2).encoded_size());
        std::copy(damaged.begin(), damaged.end(), broken.begin() + static_cast<long>(second_at));
        write_bytes(path, broken);
        log::ScopedCapture capture;
        auto m = std::move(*EpisodeJournal::open(path));
        EXPECT_EQ(stdfs::file_size(path), second_at);
        const stdfs::path kept = path.string() + ".cut-" + std::to_string(second_at);
        // The kept copy starts with the damaged length field and holds the 204 bytes up to the old
        // end, so the intact frame 3 can still be recovered from it.
        EXPECT_EQ(read_bytes(kept), std::vector<uint8_t>(broken.begin() + static_cast<long>(second_at), broken.end()));
        auto cut = capture.find("episode journal: unreadable tail cut before the next append");
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_EQ(cut[0].field("cut_bytes_kept_in"), kept.string());
    }
    {
        auto zeros = std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(third_at));
        zeros.resize(zeros.size() + 100, 0);
        write_bytes(path, zeros);
        for (const auto& e : stdfs::directory_iterator(path.parent_path()))
            if (e.path() != path) stdfs::remove(e.path());
        auto z = std::move(*EpisodeJournal::open(path));
        EXPECT_EQ(stdfs::file_size(path), third_at);
        // The only entry left is the journal itself, so no copy of the 100 zero bytes was made.
        EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
    }

    // A cut that fails at open still opens the journal; the first append cuts before writing.
    write_bytes(path, std::span(full).first(full.size() - 2));
    // The fault hits the cut in open; the append's own cut then goes through, which is why the
    // journal can be used after all.
    fs::faults::add({fs::Op::Truncate, "episodes.journal", EIO});
    auto k = std::move(*EpisodeJournal::open(path));
    EXPECT_EQ(stdfs::file_size(path), full.size() - 2);
    EXPECT_EQ(append_ok(*k, make_record(50)), 3u);
    EXPECT_EQ(EpisodeJournal::replay(path)->back().ulid.low, 50u);
}

TEST_F(JournalTest, FailedWriteRestoresFileAndCounter) {
    auto j = std::move(*EpisodeJournal::open(path));
    append_ok(*j, make_record(1));
    const auto size = stdfs::file_size(path);

    struct Case {
        fs::Op op;
        int err;
        EngineError::Kind kind;
        std::string text;
    } cases[] = {
        {fs::Op::Write, ENOSPC, EngineError::Kind::DiskFull, "disk full on " + path.string()},
        // the frame was on the page cache
        {fs::Op::Sync, EIO, EngineError::Kind::Io, "I/O: Input/output error (os error 5)"},
    };
    uint64_t id = 100;
    for (const auto& c : cases) {
        fs::faults::add({c.op, "episodes.journal", c.err});
        auto r = j->append(make_record(++id));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().display(), c.text);
        // A partly or wholly written frame has to go, or the next append would land behind bytes
        // that were reported as failed. The number stays 2 for the same reason.
        EXPECT_EQ(stdfs::file_size(path), size);
        EXPECT_EQ(j->next_frame_no(), 2u);
        EXPECT_FALSE(j->read_index([&](const EpisodeIndex& i) { return i.contains(EpisodeUlid{id, 0}); }));
    }
    // When even the cut fails, the next append cuts first and then writes at the boundary.
    fs::faults::add({fs::Op::Sync, "episodes.journal", EIO});
    // The sync fails after the frame is written, and the cut that should remove it fails as well,
    // so the file stays longer than its durable part until the next append.
    fs::faults::add({fs::Op::Truncate, "episodes.journal", EIO});
    EXPECT_FALSE(j->append(make_record(200)).has_value());
    EXPECT_GT(stdfs::file_size(path), size);
    EXPECT_EQ(append_ok(*j, make_record(201)), 2u);
    auto all = EpisodeJournal::replay(path);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].ulid.low, 201u);
}

// A writer killed at a random moment leaves at most one torn frame; everything complete replays
// and the journal keeps appending readable frames.
TEST_F(JournalTest, KillDuringAppendThenReopen) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit or the kill, so it does not run the test framework's exit handlers
    // or the fixture's destructors, which belong to the parent.
    if (child == 0) {
        auto j = EpisodeJournal::open(path);
        if (!j) ::_exit(2);
        for (uint64_t i = 1;; ++i)
            if (!(*j)->append(make_record(i, std::string(600 + i % 400, 'k'), {i, i + 1}))) ::_exit(3);
    }
    const bool grown = orvanel::testing::eventually([&] {
        std::error_code ec;
        // file_size returns the largest possible value on failure, which would pass the
        // comparison, so a file that does not exist yet is ruled out by `ec`.
        return stdfs::file_size(path, ec) >= 20000 && !ec;
    });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child is killed and reaped, so that a failure here leaves no writer
    // running.
    ASSERT_TRUE(grown) << "the writer appended";
    // A child that gave up by itself with code 2 or 3 was not killed and fails here.
    ASSERT_TRUE(WIFSIGNALED(status));

    size_t before = 0;
    uint32_t next = 0;
    {
        auto j = EpisodeJournal::open(path, [&](uint32_t n, const EpisodeRecord& r) {
            ++before;
            EXPECT_EQ(r.ulid.low, n);
        });
        ASSERT_TRUE(j.has_value()) << j.error().display();
        next = (*j)->next_frame_no();
        EXPECT_EQ(append_ok(**j, make_record(1'000'000)), next);
    }
    auto all = EpisodeJournal::replay(path);
    ASSERT_EQ(all->size(), before + 1);
    EXPECT_EQ(all->back().ulid.low, 1'000'000u);
}

TEST_F(JournalTest, ConcurrentAppendsGetDistinctNumbers) {
    auto j = std::move(*EpisodeJournal::open(path));
    constexpr int kThreads = 4, kEach = 25;
    // One vector per thread, sized before the threads start, so they share no container while
    // running and need no lock.
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                got[t].push_back(j->append(make_record(uint64_t(t * 1000 + i), std::string(700, 'c')))->number);
        });
    for (auto& th : threads) th.join();
    std::vector<uint32_t> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    // Sorted, the numbers must be exactly 1 to 100: a duplicate or a gap would shift the rest.
    for (int i = 0; i < kThreads * kEach; ++i) EXPECT_EQ(all[i], uint32_t(i + 1));
    EXPECT_EQ(EpisodeJournal::replay(path)->size(), size_t(kThreads * kEach));
}

TEST_F(JournalTest, ChainWalk) {
    auto j = std::move(*EpisodeJournal::open(path));
    auto rec = [](uint64_t id, uint64_t parent) {
        EpisodeRecord r = make_record(id);
        r.parent_ulid = EpisodeUlid{parent, 0};
        return r;
    };
    // 4 -> 3 -> 2 -> 1 (root); 6 -> 5 -> 6 (cycle); 7 -> 7 (self)
    for (auto [id, parent] :
         std::vector<std::pair<uint64_t, uint64_t>>{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 6}, {6, 5}, {7, 7}})
        append_ok(*j, rec(id, parent));
    // A limit of 0 means no limit, and the end id, when reached, is part of the result: from 4 to
    // 2 gives 4, 3, 2.
    auto ids = [&](uint64_t start, std::optional<uint64_t> end, uint32_t limit) {
        std::vector<uint64_t> out;
        std::optional<EpisodeUlid> e;
        if (end) e = EpisodeUlid{*end, 0};
        for (const auto& r : walk_episode_chain(*j, EpisodeUlid{start, 0}, e, limit)) out.push_back(r.ulid.low);
        return out;
    };
    using V = std::vector<uint64_t>;
    EXPECT_EQ(ids(4, std::nullopt, 0), (V{4, 3, 2, 1}));
    EXPECT_EQ(ids(4, 2, 0), (V{4, 3, 2}));
    EXPECT_EQ(ids(4, 9, 0), (V{4, 3, 2, 1}));  // an end that is no ancestor does not stop early
    EXPECT_EQ(ids(4, 4, 0), (V{4}));
    EXPECT_EQ(ids(4, std::nullopt, 1), (V{4}));
    // 5 leads to 6 and 6 back to 5; the walk stops before it would return a record twice.
    EXPECT_EQ(ids(5, std::nullopt, 0), (V{5, 6}));
    EXPECT_EQ(ids(7, std::nullopt, 0), (V{7}));
    EXPECT_EQ(ids(99, std::nullopt, 0), V{});

    append_ok(*j, rec(8, 4));
    EXPECT_EQ(ids(8, std::nullopt, 0), (V{8, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace orvanel::episode
