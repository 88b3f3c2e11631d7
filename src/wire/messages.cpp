// Tables of the shared messages.
#include "wire/messages.h"

namespace orvanel::wire {

// The table is a function-local static, built once on the first call even when threads race for
// it. The longest header has three 64-bit fields of 1 + 10 bytes and four 32-bit ones of 1 + 5, so
// 33 + 24 = 57.
const MessageTable& RecordHeaderMsg::table() {
    static const MessageTable t(
        "RecordHeaderMsg", field<&RecordHeaderMsg::rid>(1, "rid"), field<&RecordHeaderMsg::valid_at>(2, "valid_at"),
        field<&RecordHeaderMsg::invalid_at>(3, "invalid_at"), field<&RecordHeaderMsg::episode_id>(4, "episode_id"),
        field<&RecordHeaderMsg::schema_ver>(5, "schema_ver"), field<&RecordHeaderMsg::kind>(6, "kind"),
        field<&RecordHeaderMsg::flags>(7, "flags"));
    return t;
}

// With no fields the message encodes to zero bytes, so a null inside a PropertyValue is just a key
// and a zero length.
const MessageTable& PropertyNull::table() {
    static const MessageTable t("PropertyNull");
    return t;
}

// Each member carries the oneof's name, so a decode error names PropertyValue.v whichever one
// failed. Member 2 is zigzag coded, which keeps small negatives short: -1 becomes 1 and takes one
// byte instead of ten. Numbers and kinds must agree with write_entry in property_blob.cpp, which
// writes the same form by hand.
const MessageTable& PropertyValue::table() {
    static const MessageTable t("PropertyValue", oneof<&PropertyValue::v, 1>(1, "v"),
                                oneof<&PropertyValue::v, 2, Kind::SInt64>(2, "v"), oneof<&PropertyValue::v, 3>(3, "v"),
                                oneof<&PropertyValue::v, 4>(4, "v"), oneof<&PropertyValue::v, 5>(5, "v"),
                                oneof<&PropertyValue::v, 6>(6, "v"));
    return t;
}

const MessageTable& Property::table() {
    static const MessageTable t("Property", field<&Property::key>(1, "key"), field<&Property::value>(2, "value"));
    return t;
}

const MessageTable& TimeRange::table() {
    static const MessageTable t("TimeRange", field<&TimeRange::from_micros>(1, "from_micros"),
                                field<&TimeRange::to_micros>(2, "to_micros"));
    return t;
}

// Number 40 needs a two-byte key, (40 << 3) | 2 = 322, but is below kDense, so find still looks it
// up directly.
const MessageTable& Intent::table() {
    static const MessageTable t("Intent", field<&Intent::actor>(1, "actor"), field<&Intent::intent>(2, "intent"),
                                field<&Intent::subject_rids>(3, "subject_rids"),
                                field<&Intent::touched_properties>(40, "touched_properties"));
    return t;
}

// An absent header writes nothing, while a present all-zero one writes its key and a zero length.
const MessageTable& GraphRecord::table() {
    static const MessageTable t("GraphRecord", field<&GraphRecord::header>(1, "header"),
                                field<&GraphRecord::body>(2, "body"), field<&GraphRecord::properties>(3, "properties"));
    return t;
}

const MessageTable& TxHandle::table() {
    static const MessageTable t("TxHandle", field<&TxHandle::tx_id>(1, "tx_id"));
    return t;
}

const MessageTable& SessionCaps::table() {
    static const MessageTable t("SessionCaps", field<&SessionCaps::subscribe>(1, "subscribe"),
                                field<&SessionCaps::ydoc>(2, "ydoc"), field<&SessionCaps::lease>(3, "lease"));
    return t;
}

const MessageTable& EmptyRequest::table() {
    static const MessageTable t("EmptyRequest");
    return t;
}

const MessageTable& PropertiesBlock::table() {
    static const MessageTable t("PropertiesBlock", field<&PropertiesBlock::entries>(1, "entries"));
    return t;
}

}  // namespace orvanel::wire
