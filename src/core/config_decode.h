// Decoding of the configuration records from an already parsed TOML value: a table (standard,
// inline or one entry of an array of tables) is read by key, an array by position.
#pragma once

#include <toml++/toml.h>

#include "core/config_records.h"

namespace orvanel {

DecodeResult<RawTokens> decode_raw_tokens(const toml::node& value);
DecodeResult<RawToken> decode_raw_token(const toml::node& value);
DecodeResult<RawPolicy> decode_raw_policy(const toml::node& value);
DecodeResult<RawRule> decode_raw_rule(const toml::node& value);
DecodeResult<DbManifest> decode_db_manifest(const toml::node& value);

}  // namespace orvanel
