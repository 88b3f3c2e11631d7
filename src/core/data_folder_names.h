// Every file and folder name of a data folder, named here only. The names live in core so that
// every module that writes a file can read them; page/database_layout.h builds a database's paths
// from them, and docs/FORMATS.md shows the tree. Each comment names the header that owns the bytes.
#pragma once

#include <string_view>

namespace orvanel::data_folder {

// The data folder: one folder per database, plus the audit log's folder.
inline constexpr std::string_view kAuditFolder = "audit";  // layers/audit_log.h
// Audit day files: kAuditFilePrefix + "YYYY-MM-DD" + kAuditFileSuffix.
inline constexpr std::string_view kAuditFilePrefix = "audit-";  // layers/audit_log.h
inline constexpr std::string_view kAuditFileSuffix = ".jsonl";
// A dropped database's folder goes to kDroppedFolderPrefix + name before its files are deleted.
inline constexpr std::string_view kDroppedFolderPrefix = ".dropped-";  // page/database_layout.h

// A database's folder.
inline constexpr std::string_view kPagedRecordsFolder = "paged-records";
inline constexpr std::string_view kWalFolder = "wal";
inline constexpr std::string_view kEpisodesFolder = "episodes";
inline constexpr std::string_view kIndexesFolder = "indexes";
inline constexpr std::string_view kManifestFile = "manifest.toml";  // engine/file/db_manifest.h

// paged-records: kBucketFilePrefix + "<file_id>.<page_size>" + kBucketFileSuffix.
inline constexpr std::string_view kBucketFilePrefix = "data.";  // page/bucket.h
inline constexpr std::string_view kBucketFileSuffix = ".v1.bucket";

// wal: segments are the zero-padded number + kWalSegmentSuffix, beside the record-index snapshot.
inline constexpr std::string_view kWalSegmentSuffix = ".wal";  // wal/format.h, wal/segment_name.h
inline constexpr std::string_view kRecordIndexSnapshotFile = "record_index.snapshot";  // store/snapshot.h

// episodes
inline constexpr std::string_view kEpisodeJournalFile = "episodes.journal";  // episode/journal_format.h

// indexes
inline constexpr std::string_view kRidUuidManifestFile = "rid_uuid.manifest";        // index/index_file.h
inline constexpr std::string_view kEdgeAdjManifestFile = "edge_adj.manifest";        // index/index_file.h
inline constexpr std::string_view kCountSnapshotFile = "count_store.snapshot";       // index/count_snapshot.h
inline constexpr std::string_view kPropertyManifestFile = "property_idx.manifest";   // index/property_files.h
inline constexpr std::string_view kPropertySnapshotFile = "property_idx.snapshot";   // index/property_files.h
inline constexpr std::string_view kHnswManifestFile = "hnsw.manifest";               // hnsw/manifest.h
inline constexpr std::string_view kEndpointLogFile = "edge_endpoints.log";           // index/endpoint_log.h
inline constexpr std::string_view kCompactionMarkerFile = "COMPACTION_IN_PROGRESS";  // hnsw/compaction.h
inline constexpr std::string_view kRepairProgressFile =
    "structural-repair.progress";                                              // engine/file/jobs/structural_repair.h
inline constexpr std::string_view kRepairDoneFile = "structural-repair.done";  // engine/file/jobs/structural_repair.h

// indexes/read-view: the graph read-view's frozen adjacency files.
inline constexpr std::string_view kReadViewFolder = "read-view";
inline constexpr std::string_view kOutAdjacencyFile = "out-adjacency.bin";  // graph/adjacency_file.h
inline constexpr std::string_view kInAdjacencyFile = "in-adjacency.bin";    // graph/adjacency_file.h

}  // namespace orvanel::data_folder
