// The boot scans over the live record headers, and the per-record steps they share with the
// structural repair.
#include "engine/file/recovery/boot_scan.h"

#include <mutex>
#include <optional>

#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/upkeep/log_bounds.h"
#include "engine/file/upkeep/node_uuid.h"
#include "wire/key_text.h"
#include "wire/property_blob.h"

namespace orvanel::engine {
namespace {

// Longest value key text that the property index takes.
constexpr size_t kMaxIndexedKeyText = 256;

// The record, or nullopt after logging `message` for a read error (absent records are silent).
std::optional<store::RawRecord> read_or_warn(const store::WalBackedRecordStore& records, const RecordHeader& h,
                                             std::string_view message, std::string_view db, bool with_kind) {
    // A read has three outcomes: an error, success without a record, and success with one.
    auto read = records.read(h.rid);
    if (!read) {
        if (with_kind) {
            log::warn(kEngineTarget, message,
                      {{"db", db}, {"rid", h.rid.raw()}, {"error", read.error().display()}, {"kind", to_byte(h.kind)}});
        } else {
            log::warn(kEngineTarget, message, {{"db", db}, {"rid", h.rid.raw()}, {"error", read.error().display()}});
        }
        // Callers cannot tell this from an absent record; in both cases the step gives up on this
        // record and the scan goes on.
        return std::nullopt;
    }
    // The value inside the result is itself an optional, so an absent record passes through here
    // as nullopt without a log line.
    return std::move(*read);
}

}  // namespace

uint64_t scan_node_uuids_of(const store::WalBackedRecordStore& records, const RecordHeader& h,
                            graph::ReadView& read_view, index::RidUuidIndex* persistence, std::string_view read_warning,
                            std::string_view db) {
    // The kind is tested on the header, before the read, so other kinds cost no read and cannot
    // cause a warning in this step.
    if (h.kind != RecordKind::Node) return 0;
    auto record = read_or_warn(records, h, read_warning, db, true);
    if (!record) return 0;
    auto decoded = wire::decode_typed_properties(record->body);
    // A body that does not decode as typed properties has no id to offer; that is not logged.
    if (!decoded) return 0;
    // The id as the create registered it: a repeated "id" key keeps its last value.
    const std::string_view uuid = node_uuid_of(decoded->properties.entries);
    // An empty id counts as none and never reaches the map or the log.
    if (uuid.empty()) return 0;
    // The map comes first, so it has the id whatever happens to the append. The id is a view, so
    // the record and its decoded form must stay alive through both calls.
    read_view.restore_node_uuid(uuid, h.rid);
    if (persistence) (void)persistence->append(h.rid, uuid);
    // Counts the id even when the append failed.
    return 1;
}

bool scan_edge_of(const store::WalBackedRecordStore& records, const RecordHeader& h, graph::ReadView& read_view,
                  std::string_view read_warning, std::string_view db, bool logged) {
    if (h.kind != RecordKind::Edge) return false;
    auto record = read_or_warn(records, h, read_warning, db, false);
    if (!record) return false;
    auto decoded = wire::decode_typed_properties(record->body);
    // A failed decode is no error here: the edge was then stored without a property block and its
    // whole body is the payload. The span may point into either local, so both must live until the
    // restore below returns.
    const std::span<const uint8_t> payload = decoded ? decoded->body : std::span<const uint8_t>(record->body);
    return logged ? read_view.restore_logged_edge(h, payload) : read_view.restore_edge(h, payload);
}

bool scan_vector_of(const store::WalBackedRecordStore& records, const RecordHeader& h, hnsw::AnnIndex& ann,
                    std::string_view read_warning, std::string_view db, const hnsw::LiveHeader& live) {
    if (h.kind != RecordKind::VectorBlob) return false;
    auto record = read_or_warn(records, h, read_warning, db, false);
    if (!record) return false;
    // The vector is the client body: one that happens to begin with the property magic is
    // stored behind an empty prefix.
    auto body = wire::stored_client_body(record->body);
    // If no client body can be split off, the stored bytes are taken whole as the vector.
    const std::span<const uint8_t> vector = body ? *body : std::span<const uint8_t>(record->body);
    // The boot pass leaves `live` at its default and takes the second branch, which trusts the
    // header from the scan. A walk beside live writes passes `live`, as that header may be out of
    // date by now.
    if (live) {
        ann.refill_vector_blob(h.rid.raw(), vector, live);
    } else {
        ann.index_vector_blob(h.rid.raw(), h, vector);
    }
    // Checked after each vector rather than once at the end, so the node log is kept in bounds
    // during a long pass too.
    keep_vector_node_log_bounded(ann, db);
    return true;
}

uint64_t scan_properties_of(const store::WalBackedRecordStore& records, const RecordHeader& h,
                            index::LockedPropertyMap& properties, index::PropertyIndex* persistence,
                            std::string_view read_warning, std::string_view append_warning, std::string_view db) {
    // There is no kind test in this step: records of every kind are read, since any of them may
    // carry typed properties.
    auto record = read_or_warn(records, h, read_warning, db, false);
    if (!record) return 0;
    auto decoded = wire::decode_typed_properties(record->body);
    if (!decoded) return 0;
    const auto& entries = decoded->properties.entries;
    std::vector<index::PropertyAppendFailure> failed;
    {
        // The lock covers the map update and the log appends made with it, but not the read and
        // decode before or the warnings after, so others wait for one record's indexing at most.
        Lock lock(properties.lock);
        failed = index::index_record_properties(properties.map, persistence, to_byte(h.kind), h.rid.raw(), entries);
    }
    // A failed append costs only the log entry; it is reported per property and does not lower the
    // count below.
    for (const auto& f : failed) {
        log::warn(kEngineTarget, append_warning,
                  {{"db", db}, {"rid", h.rid.raw()}, {"prop_name", f.name}, {"error", f.error.display()}});
    }
    // The count is worked out from the entries, not reported by the index. Key texts of length 10,
    // 256 and 257 give 2: the limit itself still counts, and one past it does not.
    uint64_t indexed = 0;
    for (const TypedProperty& p : entries) {
        indexed += wire::property_value_key_text(p.value).size() <= kMaxIndexedKeyText ? 1 : 0;
    }
    return indexed;
}

void boot_scan_node_uuids(const store::WalBackedRecordStore& records, graph::ReadView& read_view,
                          index::RidUuidIndex* persistence, std::string_view db) {
    // Headers of other kinds fall out before any read, so this pass reads only Node bodies. The
    // returned counts are not needed here.
    for (const RecordHeader& h : records.iter_live()) {
        scan_node_uuids_of(records, h, read_view, persistence,
                           "boot scan (node UUID rebuild): skipping torn-page record; re-index to recover", db);
    }
}

void boot_scan_rebuild(const store::WalBackedRecordStore& records, graph::ReadView& read_view,
                       index::LockedPropertyMap& properties, index::PropertyIndex* property_persistence,
                       hnsw::AnnIndex* ann, const RebuildSteps& steps, std::string_view db) {
    // With no step chosen, the live headers are not walked at all.
    if (!steps.any()) return;
    for (const RecordHeader& h : records.iter_live()) {
        // The steps are independent and each reads the record for itself. With edges and
        // properties both chosen, an Edge is read twice, and an unreadable one logs two warnings,
        // while a Node is read only by the property step.
        if (steps.edges) {
            scan_edge_of(records, h, read_view,
                         "boot scan (edge index rebuild): skipping torn-page record; re-index to recover", db);
        }
        // Choosing vectors without passing an index skips the step silently.
        if (steps.vectors && ann) {
            scan_vector_of(records, h, *ann,
                           "boot scan (ann rebuild): skipping torn-page vector blob; re-index to recover", db);
        }
        if (steps.properties) {
            // With a null property_persistence only the in-memory map is filled.
            scan_properties_of(records, h, properties, property_persistence,
                               "boot scan (property index rebuild): skipping torn-page record; re-index to recover",
                               "boot scan (property index rebuild): append failed; in-memory still updated, next "
                               "boot may rebuild again",
                               db);
        }
    }
}

}  // namespace orvanel::engine
