// `hnsw.manifest`: the entry point, node count and node-log end of one database's vector index.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "hnsw/node_log.h"

namespace orvanel::hnsw {

// "WSNH" on disk.
inline constexpr uint32_t kHnswManifestMagic = 0x484E5357;
inline constexpr uint32_t kHnswManifestVersion = 2;
inline constexpr uint32_t kHnswSchemaVer = 1;

std::vector<uint8_t> encode_hnsw_manifest(const HnswManifest& manifest);
// Codec errors: "manifest too short: N bytes", "manifest bad magic: xxxxxxxx", "manifest
// unsupported version: V", "manifest truncated: have N need M", "manifest crc mismatch:
// stored=xxxxxxxx computed=xxxxxxxx". Bytes past the checksum are ignored.
Result<HnswManifest> decode_hnsw_manifest(std::span<const uint8_t> bytes);

}  // namespace orvanel::hnsw
