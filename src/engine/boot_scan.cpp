// The boot scans over the live record headers.
#include "engine/boot_scan.h"

#include <mutex>
#include <optional>

#include "core/log.h"
#include "engine/log_target.h"
#include "wire/property_blob.h"

namespace orvanel::engine {
namespace {

// The record, or nullopt after logging `message` for a read error (absent records are silent).
std::optional<store::RawRecord> read_or_warn(const store::WalBackedRecordStore& records, const RecordHeader& h,
                                             std::string_view message, std::string_view db, bool with_kind) {
    // The read has three outcomes folded into two: an error is logged here and becomes nullopt,
    // while the others pass on through the last line. Callers therefore need one check and never
    // log the read error themselves.
    auto read = records.read(h.rid);
    if (!read) {
        // The UUID pass asks for the kind in its warning and the rebuild pass does not; the rest
        // of the two log lines is the same.
        if (with_kind) {
            log::warn(kEngineTarget, message,
                      {{"db", db}, {"rid", h.rid.raw()}, {"error", read.error().display()}, {"kind", to_byte(h.kind)}});
        } else {
            log::warn(kEngineTarget, message, {{"db", db}, {"rid", h.rid.raw()}, {"error", read.error().display()}});
        }
        return std::nullopt;
    }
    // The value read is itself an optional, so an absent record leaves here as nullopt with no
    // warning.
    return std::move(*read);
}

}  // namespace

void boot_scan_node_uuids(const store::WalBackedRecordStore& records, graph::ReadView& read_view,
                          index::RidUuidIndex* persistence, std::string_view db) {
    for (const RecordHeader& h : records.iter_live()) {
        // The kind comes from the header, so the bodies of other kinds are not read in this pass.
        if (h.kind != RecordKind::Node) continue;
        auto record = read_or_warn(records, h,
                                   "boot scan (node UUID rebuild): skipping torn-page record; re-index to recover", db,
                                   true);
        if (!record) continue;
        auto decoded = wire::decode_typed_properties(record->body);
        // A body that does not decode as typed properties is passed over without a warning, unlike
        // a read error.
        if (!decoded) continue;
        for (const TypedProperty& p : decoded->properties.entries) {
            const auto* uuid = std::get_if<std::string>(&p.value);
            // The loop goes on after a match: a node with two string "id" entries puts both into
            // the map under the same rid.
            if (p.key != "id" || !uuid) continue;
            read_view.insert_node_uuid(*uuid, h.rid);
            if (persistence) (void)persistence->append(h.rid, *uuid);
        }
    }
}

void boot_scan_rebuild(const store::WalBackedRecordStore& records, graph::ReadView& read_view,
                       index::CountStore& counts, index::LockedPropertyMap& properties,
                       index::PropertyIndex* property_persistence, hnsw::AnnIndex* ann, const RebuildSteps& steps,
                       std::string_view db) {
    if (!steps.any()) return;
    for (const RecordHeader& h : records.iter_live()) {
        // The edge, vector and count steps must stay ahead of the property step, which leaves the
        // record with continue when it cannot be read or decoded. A step placed after it would
        // miss those records.
        if (steps.edges && h.kind == RecordKind::Edge) {
            if (auto record = read_or_warn(
                    records, h, "boot scan (edge index rebuild): skipping torn-page record; re-index to recover", db,
                    false)) {
                auto decoded = wire::decode_typed_properties(record->body);
                if (decoded) {
                    read_view.insert_edge(h, decoded->body);
                } else {
                    // An edge body without typed properties is indexed as it was stored.
                    read_view.insert_edge(h, record->body);
                }
            }
        }
        // A null ann turns this step off even when steps.vectors is set.
        if (steps.vectors && ann && h.kind == RecordKind::VectorBlob) {
            if (auto record = read_or_warn(
                    records, h, "boot scan (ann rebuild): skipping torn-page vector blob; re-index to recover", db,
                    false)) {
                // The vector is the client body: one that happens to begin with the property
                // magic is stored behind an empty prefix.
                auto body = wire::stored_client_body(record->body);
                ann->index_vector_blob(h.rid.raw(), h, body ? *body : std::span<const uint8_t>(record->body));
            }
        }
        // Counting needs only the header, so an edge whose body cannot be read is missing from the
        // edge index but still adds one to its kind.
        if (steps.counts) counts.increment(to_byte(h.kind));
        if (steps.properties) {
            // Each step reads for itself: with edges and properties both chosen, an edge is read
            // twice, and a lasting read error gives two warnings.
            auto record = read_or_warn(
                records, h, "boot scan (property index rebuild): skipping torn-page record; re-index to recover", db,
                false);
            if (!record) continue;
            auto decoded = wire::decode_typed_properties(record->body);
            if (!decoded) continue;
            std::vector<index::PropertyAppendFailure> failed;
            {
                // The lock covers one record's update at a time. Reading and decoding come before
                // it and logging after it, so other users of the map do not wait on those.
                std::unique_lock lock(properties.lock);
                failed = index::index_record_properties(properties.map, property_persistence, to_byte(h.kind),
                                                        h.rid.raw(), decoded->properties.entries);
            }
            for (const auto& f : failed) {
                log::warn(kEngineTarget,
                          "boot scan (property index rebuild): append failed; in-memory still updated, next boot may "
                          "rebuild again",
                          {{"db", db}, {"rid", h.rid.raw()}, {"prop_name", f.name}, {"error", f.error.display()}});
            }
        }
    }
}

}  // namespace orvanel::engine
