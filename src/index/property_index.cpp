// The property index's persistence: appends, manifest and snapshot writes, recovery and open,
// and the indexing of a written record.
#include "index/property_index.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>

#include "core/check.h"
#include "core/data_folder_names.h"
#include "core/engine_env.h"
#include "core/log.h"
#include "index/log_manifest.h"
#include "index/property_hash.h"
#include "index/property_record.h"
#include "wire/key_text.h"

namespace orvanel::index {
namespace {

// Keeps the in-memory property map recoverable across restarts, using an append-only log, a
// manifest that vouches for a log length and WAL position, and a snapshot that shortens replay.
// Writes encode insert records, append them through log_ and advance the map's log_end to match.
// An open checks the manifest, rebuilds the map from the snapshot plus the log's tail or from the
// whole log, and then moves the append cursor to the end of what was applied. Appends belong after
// a trusted open or after refuse(), because otherwise the cursor and the files may disagree.
EngineError name_too_long(size_t len) {
    return EngineError::codec("property idx append: name len " + std::to_string(len) + " exceeds u16");
}

// The key text of `value`, viewing the value's own bytes where it has them.
std::string_view key_text_of(const TypedValue& value, std::string& scratch) {
    // Strings and bytes are returned as views into the value itself, so the value must outlive the
    // result.
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* b = std::get_if<Bytes>(&value)) {
        return {reinterpret_cast<const char*>(b->data()), b->size()};
    }
    // Other kinds are rendered into scratch, so the returned view lasts only until scratch is next
    // changed or destroyed.
    scratch = wire::property_value_key_text(value);
    return scratch;
}

void warn_unremoved(const fs::Path& path, const EngineError& error) {
    log::warn(kPropertyLogTarget, "could not remove refused property index file",
              {{"path", path}, {"error", error.display()}});
}

}  // namespace

// The log label comes from the parent of the indexes folder: "data/db1/indexes" gives "db1".
PropertyIndex::PropertyIndex(const fs::Path& indexes_dir, std::shared_ptr<page::PageManager> pages, uint16_t bucket)
    : db_(indexes_dir.parent_path().filename().string()),
      snapshot_path_(indexes_dir / data_folder::kPropertySnapshotFile),
      log_("property_idx", indexes_dir / data_folder::kPropertyManifestFile, std::move(pages), bucket, warn_unremoved) {
}

Result<std::shared_ptr<PropertyIndex>> PropertyIndex::create(const fs::Path& indexes_dir,
                                                             std::shared_ptr<page::PageManager> pages,
                                                             uint16_t bucket) {
    // The folder has to exist before any manifest or snapshot is written into it, so a failure
    // here returns no index object.
    ORVANEL_TRY(fs::create_dirs(indexes_dir));
    return std::make_shared<PropertyIndex>(indexes_dir, std::move(pages), bucket);
}

Result<uint64_t> PropertyIndex::append(uint8_t kind, uint64_t rid, std::string_view name, std::string_view key_text) {
    // The entry only borrows name and key_text, which is enough because append_batch encodes them
    // before it returns.
    const PropertyLogEntry entry{kind, rid, name, key_text};
    return append_batch(std::span(&entry, 1));
}

// All records are encoded before anything is appended, so one name that is too long refuses the
// batch with the log untouched.
Result<uint64_t> PropertyIndex::append_batch(std::span<const PropertyLogEntry> entries) {
    if (entries.empty()) return uint64_t{0};
    thread_local std::vector<uint8_t> buffer;
    // An earlier call that stopped at a long name leaves its encoded records in this per-thread
    // buffer, and they must not join this batch.
    buffer.clear();
    for (const PropertyLogEntry& e : entries) {
        if (e.name.size() > kMaxPersistedNameLen) return fail(name_too_long(e.name.size()));
        encode_property_record(buffer, PropertyOp::Insert, e.kind, e.rid, e.name, e.key_text);
    }
    return append_encoded(buffer, static_cast<uint32_t>(entries.size()));
}

Result<uint64_t> PropertyIndex::append_encoded(std::span<const uint8_t> bytes, uint32_t records) {
    // The 0 means nothing was appended and is not a log position; storing it as a map's log_end
    // would make a snapshot claim to cover nothing.
    if (bytes.empty()) return uint64_t{0};
    return log_.append(bytes, records, true);
}

void PropertyIndex::refuse() {
    log_.refuse();
    log_.remove_refused(snapshot_path_);
}

Result<PropertyIndexManifest> PropertyIndex::write_manifest(uint64_t entry_count, const WalPositionSource& source) {
    PropertyIndexManifest m;
    m.entry_count = entry_count;
    // The callback fills m while the manifest is being written, so the value returned is the one
    // encoded to disk. The entry count is the caller's, whereas maybe_group_commit uses the
    // running count.
    ORVANEL_TRY(log_.write_manifest(source, [&](const LogState& copied, uint64_t wal) {
        m.last_wal_lsn = wal;
        m.log_len = copied.log_end;
        const auto bytes = encode_property_manifest(m);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }));
    return m;
}

Status PropertyIndex::write_snapshot(const PropertyMap& map) {
    // Encoding comes first, so a map that cannot be encoded leaves the existing snapshot file in
    // place.
    ORVANEL_ASSIGN(std::vector<uint8_t> bytes, encode_property_snapshot(map));
    return fs::replace_file(snapshot_path_, bytes);
}

bool PropertyIndex::group_commit_due() const {
    // Strictly greater: 4095 waiting appends are not yet due, 4096 are.
    return log_.state().appends_since_manifest > kPropertyGroupCommitAfter;
}

Result<bool> PropertyIndex::maybe_group_commit(const WalPositionSource& source, bool now) {
    return log_.write_manifest(
        source,
        [](const LogState& copied, uint64_t wal) {
            const auto bytes = encode_property_manifest(
                {.last_wal_lsn = wal, .entry_count = copied.entry_count, .log_len = copied.log_end});
            return std::vector<uint8_t>(bytes.begin(), bytes.end());
        },
        now ? std::nullopt : std::optional<uint32_t>(kPropertyGroupCommitAfter));
}

ManifestOnDisk<PropertyIndexManifest> PropertyIndex::read_manifest() const {
    return read_manifest_on_disk<PropertyIndexManifest>(manifest_path(), read_property_manifest);
}

std::expected<PropertyIndexManifest, std::string> PropertyIndex::checked(
    const ManifestOnDisk<PropertyIndexManifest>& manifest) {
    // The outer test is for a missing file, the inner one for a file that was read but did not
    // decode. Both give a reason text rather than an EngineError, since open() reports it as the
    // cause of an unavailable index.
    if (!manifest) return std::unexpected("no manifest on disk");
    const Result<PropertyIndexManifest>& m = *manifest;
    if (!m) return std::unexpected("manifest decode failed: " + m.error().display());
    // The decoder leaves the schema version to its reader, so this is where a manifest of another
    // schema is turned away.
    if (m->schema_ver != kPropertySchemaVer) {
        return std::unexpected("schema_ver mismatch: manifest=" + std::to_string(m->schema_ver) +
                               " expected=" + std::to_string(kPropertySchemaVer));
    }
    return *m;
}

std::expected<PropertyRecovered, std::string> PropertyIndex::recover() {
    return recover(read_manifest());
}

std::expected<PropertyRecovered, std::string> PropertyIndex::recover(
    const ManifestOnDisk<PropertyIndexManifest>& manifest) {
    auto m = checked(manifest);
    if (!m) return std::unexpected(std::move(m).error());
    return recover_with(*m);
}

std::expected<PropertyRecovered, std::string> PropertyIndex::recover_with(const PropertyIndexManifest& m) {
    // Everything appended may matter: the tail runs to the bucket's end (extra candidates are
    // harmless, every reader verifies the records it gets).
    const uint64_t log_len = std::min(pages().bucket_len(bucket()), kMaxLogLen);

    // Stays empty when the snapshot is absent, unreadable, corrupt or out of range; each of those
    // cases leads to the full replay below instead of failing recovery.
    std::optional<PropertyMap> snapshot;
    if (fs::path_exists(snapshot_path_)) {
        auto bytes = read_capped_file(snapshot_path_, kPropertySnapshotCap);
        if (!bytes) {
            log::warn(kPropertyLogTarget, "property idx snapshot unreadable; falling back to full replay",
                      {{"db", db_}, {"error", bytes.error().display()}});
        } else if (auto decoded = decode_property_snapshot(*bytes); !decoded) {
            log::warn(kPropertyLogTarget, "property idx snapshot corrupt; falling back to full replay",
                      {{"db", db_}, {"error", decoded.error().display()}});
        } else if (decoded->log_end() > kMaxLogLen) {
            // A snapshot can decode and still carry an offset beyond what a log can hold. It is
            // rejected before that offset is used to address the tail.
            log::warn(kPropertyLogTarget, "property idx snapshot corrupt; falling back to full replay",
                      {{"db", db_},
                       {"error", EngineError::codec("property idx snapshot covered offset " +
                                                    std::to_string(decoded->log_end()) + " beyond 48 bits")
                                     .display()}});
        } else {
            snapshot = std::move(*decoded);
        }
    }

    if (snapshot) {
        const uint64_t covered = snapshot->log_end();
        const uint64_t tail_end = log_len;
        // Keeps its defaults when the snapshot already covers the log, so the sums below then add
        // nothing to covered.
        PropertyReplay replay;
        bool read_ok = true;
        if (covered < tail_end) {
            // Reads just the part behind the snapshot: covered 1000 and tail_end 1500 read 500
            // bytes from offset 1000.
            auto bytes = pages().read_at(Rid::make(bucket(), covered), tail_end - covered);
            if (!bytes) {
                log::warn(kPropertyLogTarget, "property idx snapshot tail replay failed; falling back to full replay",
                          {{"db", db_}, {"error", bytes.error().display()}});
                // The snapshot is dropped rather than used without its tail, since the entries
                // appended after it would silently be missing.
                read_ok = false;
            } else {
                // Replays into the snapshot's own map, adding the tail's records to the entries
                // already there.
                replay = replay_property_log(*bytes, *snapshot);
                if (replay.skipped > 0) {
                    log::warn(kPropertyLogTarget,
                              "property idx snapshot recovery: skipped " + std::to_string(replay.skipped) +
                                  " corrupt tail record(s); re-index to recover any missing entries",
                              {{"db", db_}, {"skipped", replay.skipped}, {"covered", covered}, {"tail_end", tail_end}});
                }
            }
        }
        if (read_ok) {
            // Replay offsets count from the start of the tail, so covered is added back: covered
            // 1000 with replay.end 400 gives 1400 in the log.
            const uint64_t applied = covered + replay.end;
            // Can be lower than applied when a damaged record was skipped with good ones after it;
            // open() compares this value with the manifest's log_len.
            const uint64_t whole = covered + (covered < tail_end ? replay.whole_end : 0);
            snapshot->set_log_end(applied);
            // The map is at hand, so the count is its number of keys; the full replay below
            // resumes from the manifest's count instead.
            log_.set_entry_count(snapshot->len());
            log::info(kPropertyLogTarget, "property index snapshot recovered; replaying log tail",
                      {{"db", db_},
                       {"covered", covered},
                       {"tail_bytes", covered < tail_end ? tail_end - covered : 0},
                       {"entry_count", uint64_t{snapshot->len()}}});
            return PropertyRecovered{m, std::move(*snapshot), applied, whole};
        }
    }

    log::info(kPropertyLogTarget, "property index snapshot unavailable; replaying full property log",
              {{"db", db_}, {"manifest_lsn", m.last_wal_lsn}});
    // The page layer reports 0 for a bucket file it cannot open: a log that counted entries
    // cannot have vanished, and trusting it empty would also restart appends over it.
    if (log_len == 0 && m.entry_count > 0) {
        return std::unexpected("property idx replay failed: log is empty but the manifest records " +
                               std::to_string(m.entry_count) + " entries");
    }
    // A fresh map, so nothing from a rejected snapshot carries over.
    PropertyMap map;
    PropertyReplay replay;
    if (log_len > 0) {
        auto bytes = pages().read_at(Rid::make(bucket(), 0), log_len);
        if (!bytes) return std::unexpected("property idx replay failed: " + bytes.error().display());
        // This read starts at offset 0, so the replay's offsets are log offsets already and need
        // no shift.
        replay = replay_property_log(*bytes, map);
    }
    if (replay.skipped > 0) {
        log::warn(
            kPropertyLogTarget,
            "property idx recovery: skipped " + std::to_string(replay.skipped) +
                " corrupt record(s); re-index to recover any missing entries",
            {{"db", db_}, {"skipped", replay.skipped}, {"manifest_lsn", m.last_wal_lsn}, {"replayed_lsn", replay.end}});
    }
    // A later snapshot of this map records log_end as its covered offset, so it must be the end of
    // what was really applied.
    map.set_log_end(replay.end);
    log_.set_entry_count(m.entry_count);
    return PropertyRecovered{m, std::move(map), replay.end, replay.whole_end};
}

FastPathOutcome<PropertyRecovered> PropertyIndex::open(uint64_t wal_high_water, const env::Environment& env,
                                                       bool behind_ok) {
    return open(read_manifest(), wal_high_water, env, behind_ok);
}

FastPathOutcome<PropertyRecovered> PropertyIndex::open(const ManifestOnDisk<PropertyIndexManifest>& manifest,
                                                       uint64_t wal_high_water, const env::Environment& env,
                                                       bool behind_ok) {
    using Outcome = FastPathOutcome<PropertyRecovered>;
    // Checked before the manifest is judged, so a forced rebuild is reported as such even when the
    // files are missing or damaged.
    if (force_index_rebuild(env)) return Outcome::stale(std::string(kForcedReason));
    auto m = checked(manifest);
    if (!m) return Outcome::unavailable(std::move(m).error());
    // Excuses only a manifest older than the WAL: 900 against a high-water of 1000 passes with
    // behind_ok, while 1100 against 1000 stays stale.
    const bool behind = behind_ok && m->last_wal_lsn < wal_high_water;
    if (auto stale = manifest_freshness_check(m->last_wal_lsn, wal_high_water); stale && !behind)
        return Outcome::stale(*stale);
    // Recovery sets the entry counter but leaves the append cursor alone, so the stale returns
    // below have not moved it.
    auto recovered = recover_with(*m);
    if (!recovered) return Outcome::unavailable(std::move(recovered).error());
    // An empty log (the page layer reports 0 for a bucket file it cannot open) under a manifest
    // that counts entries or a snapshot that covers some was lost: the entries past the
    // snapshot went with it, and appends would start past a hole. The old files may still
    // serve as a baseline until the rebuild.
    if (pages().bucket_len(bucket()) == 0 && (m->entry_count > 0 || recovered->applied_end > 0)) {
        return Outcome::stale("property idx log is empty but the manifest records " + std::to_string(m->entry_count) +
                              " entries and the snapshot covers " + std::to_string(recovered->applied_end) +
                              " bytes of it");
    }
    // Records the manifest vouched for that no longer replay whole (the log cut short, zeroed
    // or damaged below its recorded end) took their entries with them: a rebuild gives them
    // back, and appends would otherwise resume over the hole.
    if (recovered->whole_end < m->log_len) {
        // With log_len 1000, a log whole to 800 is stale. One whole to 1200 passes, as records may
        // have been appended after the manifest was written.
        return Outcome::stale("property idx log replays whole only to " + std::to_string(recovered->whole_end) +
                              " but the manifest records " + std::to_string(m->log_len) + " bytes");
    }
    // New records follow the last one applied and never overwrite a record recovery used.
    pages().bump_append_cursor(bucket(), recovered->applied_end);
    // Keeps the entry count that recover_with just set and takes the applied end as the log's end,
    // in step with the cursor above.
    log_.install(log_.state().entry_count, recovered->applied_end);
    return Outcome::trusted(std::move(*recovered));
}

namespace {

// One record's properties made ready outside the property lock: keys hashed, log records
// encoded; applying them under the lock is then one append and the map inserts.
class PreparedRecord {
public:
    // Borrows from `properties`, which must stay alive and unchanged until apply() has run.
    PreparedRecord(bool logged, uint8_t kind, uint64_t rid, std::span<const TypedProperty> properties) : rid_(rid) {
        std::string scratch;
        encoded_.clear();
        for (const TypedProperty& p : properties) {
            // May view scratch, so the text is hashed and encoded within this iteration, before
            // the next property overwrites it.
            const std::string_view text = key_text_of(p.value, scratch);
            // A text of 256 bytes is kept and one of 257 is left out of both map and log, the same
            // limit is_indexable applies to finds.
            if (text.size() > kMaxIndexedValueLen) continue;
            keys_.push_back(property_key(kind, p.key, text));
            if (!logged) continue;
            if (p.key.size() > kMaxPersistedNameLen) {
                // The key is already in keys_, so the running process still maps this property;
                // only its log record is refused.
                failures_.push_back({p.key, name_too_long(p.key.size())});
            } else {
                encode_property_record(encoded_, PropertyOp::Insert, kind, rid, p.key, text);
                logged_names_.push_back(p.key);
            }
        }
    }

    // Under the property lock, held exclusively.
    std::vector<PropertyAppendFailure> apply(PropertyMap& map, PropertyIndex* persistence) {
        // Without a persistence no names were collected, so the null pointer is not reached.
        if (!logged_names_.empty()) {
            auto end = persistence->append_encoded(encoded_, static_cast<uint32_t>(logged_names_.size()));
            if (end) {
                // The log end and the inserts below change under one hold of the lock, so a
                // snapshot taken under the shared lock cannot cover a record its map lacks.
                map.set_log_end(*end);
            } else {
                // The record's properties went out as one append, so a failure applies to each
                // logged name, and log_end stays where it was.
                for (std::string_view name : logged_names_) failures_.push_back({std::string(name), end.error()});
            }
        }
        // Runs whether or not the append succeeded, so finds in this process still see the record.
        for (const PropertyKeyView& k : keys_) map.insert(k, rid_);
        // Hands the list away, so apply() is meant to be called once per prepared record.
        return std::move(failures_);
    }

private:
    uint64_t rid_;
    absl::InlinedVector<PropertyKeyView, 16> keys_;
    absl::InlinedVector<std::string_view, 16> logged_names_;
    std::vector<PropertyAppendFailure> failures_;
    // Reused by the thread's next record (one record is prepared at a time per thread).
    static thread_local std::vector<uint8_t> encoded_;
};
thread_local std::vector<uint8_t> PreparedRecord::encoded_;

}  // namespace

std::vector<PropertyAppendFailure> index_record_properties(PropertyMap& map, PropertyIndex* persistence, uint8_t kind,
                                                           uint64_t rid, std::span<const TypedProperty> properties) {
    // The caller already holds the property lock, so hashing and encoding happen under it here,
    // unlike in index_property_on_write.
    return PreparedRecord(persistence != nullptr, kind, rid, properties).apply(map, persistence);
}

void index_property_on_write(LockedPropertyMap& index, PropertyIndex* persistence, uint8_t kind, uint64_t rid,
                             std::span<const TypedProperty> properties) {
    // Hashing and encoding are done before the lock is taken, which keeps the exclusive hold down
    // to the append and the inserts.
    PreparedRecord prepared(persistence != nullptr, kind, rid, properties);
    std::vector<PropertyAppendFailure> failures;
    {
        Lock lock(index.lock);
        failures = prepared.apply(index.map, persistence);
    }
    // Logged after the lock is released, so writing warnings does not hold up other users of the
    // map.
    for (const PropertyAppendFailure& f : failures) {
        log::warn(kPropertyLogTarget, "property index append failed; in-memory still updated, next boot will rebuild",
                  {{"error", f.error.display()}, {"rid", rid}, {"prop_name", f.name}});
    }
}

}  // namespace orvanel::index
