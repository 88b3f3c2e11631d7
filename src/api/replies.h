// The reply half of orvanel.v1 in one include: every reply message (encode with wire::encode,
// wire::encode_to, wire::encoded_len) and the rules that fill them from engine values.
#pragma once

#include "api/replies_bytes.h"
#include "api/replies_coord.h"
#include "api/replies_episode.h"
#include "api/replies_feed.h"
#include "api/replies_read.h"
#include "api/replies_record.h"
