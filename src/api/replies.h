// The reply half of orvanel.v1 in one include: every reply message (encode with wire::encode,
// wire::encode_to, wire::encoded_len) and the rules that fill them from engine values.
#pragma once

#include "api/replies_bytes.h"
#include "api/lease.h"
#include "api/episode.h"
#include "api/feed.h"
#include "api/graph.h"
#include "api/replies_record.h"
