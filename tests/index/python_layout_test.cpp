// An independent reader (the system python3 with struct and zlib) parses the manifests, logs
// and counter snapshot we wrote and checks every checksum.
#include <gtest/gtest.h>

#include <cstdlib>

#include "index/count_store.h"
#include "index/edge_adj_index.h"
#include "index/rid_uuid_index.h"
#include "index_fixture.h"

namespace orvanel::index {
namespace {

using PythonReader = IndexTest;

TEST_F(PythonReader, ReadsEveryIndexFile) {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    auto uuids = *RidUuidIndex::create(indexes, pm);
    ASSERT_TRUE(uuids->append(Rid::make(1, 4096), "0f8fad5b-d9cb-469f-a165-70867728950e"));
    ASSERT_TRUE(uuids->append(Rid::make(1, 0xABCDEF012345ull), "n\xC3\xA9"));
    ASSERT_TRUE(uuids->write_manifest(at_wal_position(77777)));

    auto edges = *EdgeAdjPersistence::create(indexes, pm);
    ASSERT_TRUE(edges->append({EdgeAdjOp::Insert, Rid(11), Rid(12), Rid(13), 4}));
    ASSERT_TRUE(edges->append({EdgeAdjOp::Delete, Rid(21), Rid(22), Rid(0xFFFF000000000001ull), 0xFFFFFFFF}));
    ASSERT_TRUE(edges->write_manifest(1, at_wal_position(88888)));

    CountStore counts;
    counts.install({0, 3, 1, 0, 4, 1});
    ASSERT_TRUE(counts.save(indexes, at_wal_position(99999)));

    const std::string out = orvanel::testing::run_command("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + std::string(src) +
                                                          "/tests/index/read_index_files.py " + indexes.string() +
                                                          " " + pages_dir.string() + " 2>&1");
    EXPECT_EQ(out,
              "UDIR version=1 schema=1 wal=77777 count=2 bucket=9002 log_len=83\n"
              "uuid 1:4096 0f8fad5b-d9cb-469f-a165-70867728950e\n"
              "uuid 1:188900966474565 n\xC3\xA9\n"
              "FIME version=1 schema=1 wal=88888 count=1 bucket=9201 log_len=74\n"
              "edge op=0 11 12 13 type=4\n"
              "edge op=1 21 22 18446462598732840961 type=4294967295\n"
              "STNC schema=1 wal=99999 counters=0,3,1,0,4,1\n");
}

}  // namespace
}  // namespace orvanel::index
