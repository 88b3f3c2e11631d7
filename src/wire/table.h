// Message tables: a message is declared as a list of fields (number, kind, name, member
// binding); one generic decoder and encoder (codec.h) walk these tables for every message.
//
//   struct TimeRange {
//       int64_t from_micros = 0;
//       int64_t to_micros = 0;
//       static const wire::MessageTable& table();
//   };
//   const wire::MessageTable& TimeRange::table() {
//       static const wire::MessageTable t("TimeRange",
//           wire::field<&TimeRange::from_micros>(1, "from_micros"),
//           wire::field<&TimeRange::to_micros>(2, "to_micros"));
//       return t;
//   }
//
// The member's C++ type gives the field's shape:
//   T                      plain scalar, string or bytes: no presence, left out when 0/empty
//   std::optional<T>       proto3 optional scalar, or a singular message (present or absent)
//   std::vector<T>         repeated; numeric elements accept packed and unpacked, written packed
//   std::variant<std::monostate, A, B, ...> with wire::oneof<&M::v, I>(number, "v") per member
// and the kind is deduced from T (uint64_t, int64_t, uint32_t, int32_t, bool, float, double,
// std::string as UTF-8 text, std::vector<uint8_t> as bytes, a type with a static table() as a
// nested message) unless given: field<&M::n, Kind::SInt64>, field<&M::s, Kind::Bytes>.
// Fields are written in table order, so a table lists them in the order the bytes must have.
// Decoding walks the table's field descriptors; encoding runs a writer that the table's
// constructor builds from the typed field list, so a message's fields are sized and written
// by one inlined function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "wire/decode_error.h"
#include "wire/wire_format.h"

namespace orvanel::wire {

inline constexpr int kDepthBudget = 100;

enum class Kind : uint8_t { Auto, UInt64, Int64, SInt64, UInt32, Int32, Bool, Float, Double, String, Bytes, Message };

class MessageTable;
struct FieldDesc;

template <typename T>
concept WireMessage = requires {
    { T::table() } -> std::same_as<const MessageTable&>;
};

// State of one decode: the end of the whole message (every read is bounded by it), what is
// left of its decode budget (codec.h), and the error being built. Functions that fail return
// nullptr after calling fail().
struct DecodeState {
    const uint8_t* end;
    uint64_t budget_left;
    uint64_t budget;
    MessageDecodeError error;

    std::nullptr_t fail(std::string description) {
        error.description = std::move(description);
        return nullptr;
    }
    // Takes n bytes of decoded size from the budget before they are allocated; false (and
    // the failure) when they do not fit.
    bool charge(uint64_t n) {
        if (n > budget_left) [[unlikely]]
            return over_budget();
        budget_left -= n;
        return true;
    }
    bool over_budget();
};

// Makes room in a repeated field for `count` more elements counted ahead of decoding; the
// caller has charged them.
using ReserveFn = void (*)(void* msg, uint64_t count);

// Field step of a table: reads one value of the field at p (the key is already read and its
// wire type accepted), merges it into msg, and returns the position after it.
using DecodeFn = const uint8_t* (*)(const FieldDesc&, void* msg, const uint8_t* p, WireType wt, int depth,
                                    DecodeState&);

// State of one measure of what a decode allocates (decoded_heap_bytes, codec.h): the decode's
// budget, charged as the decode charges it, and the heap its allocations hold so far. A step
// returns nullptr where the measure stops: `over` where the budget stops the decode there, else
// where the walk cannot tell what the decode does with the bytes.
struct MeasureState {
    DecodeState budget;
    uint64_t heap = 0;
    bool over = false;

    bool charge(uint64_t n) {
        if (n > budget.budget_left) {
            over = true;
            return false;
        }
        budget.budget_left -= n;
        return true;
    }
};

// Measure step of a table: walks one value of the field at p, no further than `limit`, as its
// decode step would read it, allocating nothing.
using MeasureFn = const uint8_t* (*)(const uint8_t* p, const uint8_t* limit, WireType wt, int depth, MeasureState&);

// Lengths of the nested messages of one encode, in the order the writer meets them: the
// sizing pass fills it and the writing pass reads it back, so each length is computed once.
struct SizeCache {
    absl::InlinedVector<size_t, 32> sizes;
    size_t next = 0;
};

struct FieldDesc {
    uint32_t number = 0;
    WireType wire_type = WireType::Varint;  // of one element
    bool packable = false;                  // repeated numeric: LengthDelimited runs accepted too
    uint32_t write_key = 0;                 // key written by the encoder (LengthDelimited when packed)
    std::string_view name;                  // field name in decode error contexts
    DecodeFn decode = nullptr;
    MeasureFn measure = nullptr;
    // A singular text, byte string or message: given again, it replaces the text (which may take
    // twice the room of the one before) or merges into the message (whose vectors grow again).
    bool once = false;
    // Repeated fields only: the in-memory size of one element, and the step that reserves.
    uint32_t element_size = 0;
    ReserveFn reserve = nullptr;
};

// Sizes and writes all fields of one message type.
class MessageWriter {
public:
    virtual ~MessageWriter() = default;
    virtual size_t size(const void* msg, SizeCache& cache) const = 0;
    virtual uint8_t* write(const void* msg, uint8_t* out, SizeCache& cache) const = 0;
};

namespace detail {
// The descriptors sit in a plain array walked by folds over the field types: a std::tuple and
// std::apply cost the compiler their constraint checks for each of the hundreds of fields, and
// give the same inlined steps.
template <typename... F>
class TypedWriter final : public MessageWriter {
public:
    explicit TypedWriter(const F&... fields) : descs_{fields.desc...} {}
    size_t size(const void* msg, SizeCache& cache) const override {
        size_t n = 0;
        size_t i = 0;
        // A comma fold runs left to right: nested lengths enter the cache in writing order.
        ((n += F::Ops::size(descs_[i++], msg, cache)), ...);
        return n;
    }
    uint8_t* write(const void* msg, uint8_t* out, SizeCache& cache) const override {
        size_t i = 0;
        ((out = F::Ops::encode(descs_[i++], msg, out, cache)), ...);
        return out;
    }

private:
    FieldDesc descs_[sizeof...(F) > 0 ? sizeof...(F) : 1];
};
}  // namespace detail

class MessageTable {
public:
    // fields: the results of field<...>() and oneof<...>(), in writing order.
    template <typename... F>
    explicit MessageTable(std::string_view name, const F&... fields)
        : name_(name), fields_{fields.desc...}, writer_(new detail::TypedWriter<F...>(fields...)) {
        index();
    }
    MessageTable(const MessageTable&) = delete;
    MessageTable& operator=(const MessageTable&) = delete;

    std::string_view name() const { return name_; }
    std::span<const FieldDesc> fields() const { return fields_; }
    bool has_repeated() const { return has_repeated_; }
    const MessageWriter& writer() const { return *writer_; }

    const FieldDesc* find(uint32_t number) const {
        if (number < kDense) {
            uint8_t i = dense_[number];
            return i ? &fields_[i - 1] : nullptr;
        }
        for (const auto& f : fields_)
            if (f.number == number) return &f;
        return nullptr;
    }

private:
    static constexpr uint32_t kDense = 64;
    void index();  // checks the numbers and fills dense_

    std::string_view name_;
    std::vector<FieldDesc> fields_;
    std::unique_ptr<MessageWriter> writer_;
    bool has_repeated_ = false;
    uint8_t dense_[kDense] = {};
};

// The generic steps (codec.cpp) that the bindings below call for nested messages.
const uint8_t* parse_fields(const MessageTable& table, void* msg, const uint8_t* p, const uint8_t* limit, int depth,
                            DecodeState& state);
const uint8_t* measure_fields(const MessageTable& table, const uint8_t* p, const uint8_t* limit, int depth,
                              MeasureState& state);
// The heap block that a decoded text, or byte string, of `len` bytes takes.
uint64_t text_heap_bytes(uint64_t len);
uint64_t bytes_heap_bytes(uint64_t len);
inline size_t fields_len(const MessageTable& table, const void* msg, SizeCache& cache) {
    return table.writer().size(msg, cache);
}
inline uint8_t* write_fields(const MessageTable& table, const void* msg, uint8_t* out, SizeCache& cache) {
    return table.writer().write(msg, out, cache);
}
// Reads a length prefix and checks it against what is left of the whole message.
const uint8_t* read_length(const uint8_t* p, DecodeState& state, uint64_t& len);
bool valid_utf8(const uint8_t* p, size_t n);

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template <>
struct is_vector<std::vector<uint8_t>> : std::false_type {};  // bytes

template <auto Member>
struct member_traits;
template <typename M, typename T, T M::*P>
struct member_traits<P> {
    using message = M;
    using type = T;
};

template <typename T>
constexpr Kind auto_kind() {
    if constexpr (std::is_same_v<T, uint64_t>)
        return Kind::UInt64;
    else if constexpr (std::is_same_v<T, int64_t>)
        return Kind::Int64;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return Kind::UInt32;
    else if constexpr (std::is_same_v<T, int32_t>)
        return Kind::Int32;
    else if constexpr (std::is_same_v<T, bool>)
        return Kind::Bool;
    else if constexpr (std::is_same_v<T, float>)
        return Kind::Float;
    else if constexpr (std::is_same_v<T, double>)
        return Kind::Double;
    else if constexpr (std::is_same_v<T, std::string>)
        return Kind::String;
    else if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
        return Kind::Bytes;
    else if constexpr (WireMessage<T>)
        return Kind::Message;
    else
        static_assert(sizeof(T) == 0, "no wire kind for this member type");
}

constexpr WireType kind_wire_type(Kind k) {
    switch (k) {
        case Kind::Float:
            return WireType::ThirtyTwoBit;
        case Kind::Double:
            return WireType::SixtyFourBit;
        case Kind::String:
        case Kind::Bytes:
        case Kind::Message:
            return WireType::LengthDelimited;
        default:
            return WireType::Varint;
    }
}
constexpr bool numeric(Kind k) {
    return kind_wire_type(k) != WireType::LengthDelimited;
}

// The table of a nested message type, fetched once (saves the out-of-line table() call).
template <typename T>
const MessageTable& table_of() {
    static const MessageTable& t = T::table();
    return t;
}

template <Kind K, typename T>
const uint8_t* read_value(T& dst, const uint8_t* p, int depth, DecodeState& s) {
    if constexpr (K == Kind::Float || K == Kind::Double) {
        constexpr size_t n = K == Kind::Float ? 4 : 8;
        static_assert(std::is_same_v<T, std::conditional_t<K == Kind::Float, float, double>>);
        if (static_cast<size_t>(s.end - p) < n) return s.fail("buffer underflow");
        if constexpr (K == Kind::Float) {
            uint32_t bits = load_fixed32(p);
            std::memcpy(&dst, &bits, 4);
        } else {
            uint64_t bits = load_fixed64(p);
            std::memcpy(&dst, &bits, 8);
        }
        return p + n;
    } else if constexpr (K == Kind::String || K == Kind::Bytes) {
        uint64_t len;
        p = read_length(p, s, len);
        if (!p) return nullptr;
        if (!s.charge(len)) return nullptr;
        if constexpr (K == Kind::String) {
            static_assert(std::is_same_v<T, std::string>);
            if (!valid_utf8(p, len)) return s.fail("invalid string value: data is not UTF-8 encoded");
        }
        dst.assign(reinterpret_cast<const typename T::value_type*>(p),
                   reinterpret_cast<const typename T::value_type*>(p + len));
        return p + len;
    } else if constexpr (K == Kind::Message) {
        uint64_t len;
        p = read_length(p, s, len);
        if (!p) return nullptr;
        const uint8_t* nested_end = p + len;
        p = parse_fields(table_of<T>(), &dst, p, nested_end, depth - 1, s);
        if (!p) return nullptr;
        if (p != nested_end) return s.fail("delimited length exceeded");
        return p;
    } else {
        uint64_t v;
        p = get_varint(p, s.end, v);
        if (!p) return s.fail("invalid varint");
        if constexpr (K == Kind::Bool)
            dst = v != 0;
        else if constexpr (K == Kind::SInt64)
            dst = zigzag_decode(v);
        else
            dst = static_cast<T>(v);  // 32-bit kinds keep the low 32 bits
        return p;
    }
}

template <Kind K, typename T>
const uint8_t* measure_value(const uint8_t* p, const uint8_t* limit, int depth, MeasureState& s) {
    if constexpr (K == Kind::Float || K == Kind::Double) {
        constexpr size_t n = K == Kind::Float ? 4 : 8;
        return static_cast<size_t>(limit - p) < n ? nullptr : p + n;
    } else if constexpr (K == Kind::String || K == Kind::Bytes || K == Kind::Message) {
        uint64_t len;
        p = get_varint(p, limit, len);
        if (!p || len > static_cast<uint64_t>(limit - p)) return nullptr;
        if constexpr (K == Kind::Message) {
            const uint8_t* nested_end = p + len;
            return measure_fields(table_of<T>(), p, nested_end, depth - 1, s) == nested_end ? nested_end : nullptr;
        } else {
            static_assert(sizeof(typename T::value_type) == 1);
            if (!s.charge(len)) return nullptr;
            s.heap += std::is_same_v<T, std::string> ? text_heap_bytes(len) : bytes_heap_bytes(len);
            return p + len;
        }
    } else {
        uint64_t v;
        return get_varint(p, limit, v);
    }
}

// A packed run of numeric elements, whose room was counted with its message.
template <Kind K>
const uint8_t* measure_packed(const uint8_t* p, const uint8_t* limit) {
    uint64_t len;
    p = get_varint(p, limit, len);
    if (!p || len > static_cast<uint64_t>(limit - p)) return nullptr;
    const uint8_t* run_end = p + len;
    constexpr size_t width = K == Kind::Float ? 4 : K == Kind::Double ? 8 : 0;
    if constexpr (width != 0) {
        return len % width == 0 ? run_end : nullptr;
    } else {
        uint64_t v;
        while (p && p < run_end) p = get_varint(p, run_end, v);
        return p;
    }
}

// Room for one more element of a repeated field. Elements counted when their message began
// have it already; one past them (the count stopped early) pays for all the room it adds.
template <typename V>
bool room_for_one(V& dst, DecodeState& s) {
    if (dst.size() < dst.capacity()) [[likely]]
        return true;
    size_t grown = dst.capacity() < 4 ? 4 : 2 * dst.capacity();
    if (!s.charge((grown - dst.capacity()) * sizeof(typename V::value_type))) return false;
    dst.reserve(grown);
    return true;
}

template <Kind K, typename T>
size_t value_len(const T& v, SizeCache& cache) {
    if constexpr (K == Kind::Float)
        return 4;
    else if constexpr (K == Kind::Double)
        return 8;
    else if constexpr (K == Kind::String || K == Kind::Bytes)
        return varint_len(v.size()) + v.size();
    else if constexpr (K == Kind::Message) {
        size_t slot = cache.sizes.size();
        cache.sizes.push_back(0);
        size_t n = fields_len(table_of<T>(), &v, cache);
        cache.sizes[slot] = n;
        return varint_len(n) + n;
    } else if constexpr (K == Kind::Bool)
        return 1;
    else if constexpr (K == Kind::SInt64)
        return varint_len(zigzag_encode(v));
    else if constexpr (K == Kind::UInt32)
        return varint_len(static_cast<uint32_t>(v));
    else
        return varint_len(static_cast<uint64_t>(static_cast<int64_t>(v)));  // int32 sign-extends
}

template <Kind K, typename T>
uint8_t* write_value(const T& v, uint8_t* out, SizeCache& cache) {
    if constexpr (K == Kind::Float) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return put_fixed32(out, bits);
    } else if constexpr (K == Kind::Double) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return put_fixed64(out, bits);
    } else if constexpr (K == Kind::String || K == Kind::Bytes) {
        out = put_varint(out, v.size());
        return put_raw(out, v.data(), v.size());
    } else if constexpr (K == Kind::Message) {
        out = put_varint(out, cache.sizes[cache.next++]);
        return write_fields(table_of<T>(), &v, out, cache);
    } else if constexpr (K == Kind::Bool) {
        *out = v ? 1 : 0;
        return out + 1;
    } else if constexpr (K == Kind::SInt64)
        return put_varint(out, zigzag_encode(v));
    else if constexpr (K == Kind::UInt32)
        return put_varint(out, static_cast<uint32_t>(v));
    else
        return put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

// Plain fields are left out at their absent value; a float compares with 0.0, so -0.0 is
// left out and NaN is written.
template <Kind K, typename T>
bool is_absent(const T& v) {
    if constexpr (K == Kind::String || K == Kind::Bytes)
        return v.empty();
    else if constexpr (K == Kind::Float || K == Kind::Double)
        return v == 0.0;
    else
        return v == T{};
}

template <typename T>
struct element {
    using type = T;
};
template <typename T>
struct element<std::optional<T>> {
    using type = T;
};
template <typename T>
struct element<std::vector<T>> {
    using type = T;
};
template <>
struct element<std::vector<uint8_t>> {
    using type = std::vector<uint8_t>;
};
template <typename T>
using element_t = typename element<T>::type;

template <auto Member, Kind K>
struct FieldOps {
    using M = typename member_traits<Member>::message;
    using T = typename member_traits<Member>::type;
    static M& msg(void* m) { return *static_cast<M*>(m); }
    static const M& msg(const void* m) { return *static_cast<const M*>(m); }

    static const uint8_t* decode(const FieldDesc&, void* m, const uint8_t* p, WireType wt, int depth, DecodeState& s) {
        T& dst = msg(m).*Member;
        if constexpr (is_optional<T>::value) {
            if (!dst) dst.emplace();
            return read_value<K>(*dst, p, depth, s);
        } else if constexpr (is_vector<T>::value) {
            using E = typename T::value_type;
            if constexpr (numeric(K)) {
                if (wt == WireType::LengthDelimited) {
                    uint64_t len;
                    p = read_length(p, s, len);
                    if (!p) return nullptr;
                    const uint8_t* run_end = p + len;
                    // Elements counted before the message was decoded are paid for and
                    // have their room (parse_fields); only those past it are charged here.
                    constexpr size_t width = K == Kind::Float ? 4 : K == Kind::Double ? 8 : 0;
                    if constexpr (width != 0) {
                        uint64_t n = len / width;
                        if (n > dst.capacity() - dst.size()) {
                            if (!s.charge(n * sizeof(E))) return nullptr;
                            dst.reserve(dst.size() + n);
                        }
                    }
                    while (p < run_end) {
                        if constexpr (width == 0) {
                            if (!room_for_one(dst, s)) return nullptr;
                        }
                        E e{};
                        p = read_value<K>(e, p, depth, s);
                        if (!p) return nullptr;
                        dst.push_back(e);
                    }
                    if (p != run_end) return s.fail("delimited length exceeded");
                    return p;
                }
            }
            if (!room_for_one(dst, s)) return nullptr;
            dst.emplace_back();
            return read_value<K>(dst.back(), p, depth, s);
        } else {
            return read_value<K>(dst, p, depth, s);
        }
    }

    static const uint8_t* measure(const uint8_t* p, const uint8_t* limit, WireType wt, int depth, MeasureState& s) {
        if constexpr (is_vector<T>::value && numeric(K)) {
            if (wt == WireType::LengthDelimited) return measure_packed<K>(p, limit);
        }
        return measure_value<K, element_t<T>>(p, limit, depth, s);
    }

    static void reserve(void* m, uint64_t count) {
        if constexpr (is_vector<T>::value) {
            T& dst = msg(m).*Member;
            dst.reserve(dst.size() + count);
        }
    }

    static size_t size(const FieldDesc& f, const void* m, SizeCache& cache) {
        const T& v = msg(m).*Member;
        size_t key = varint_len(f.write_key);
        if constexpr (is_optional<T>::value) {
            return v ? key + value_len<K>(*v, cache) : 0;
        } else if constexpr (is_vector<T>::value) {
            if (v.empty()) return 0;
            if constexpr (numeric(K)) {
                size_t payload = packed_payload(v, cache);
                return key + varint_len(payload) + payload;
            } else {
                size_t n = key * v.size();
                for (const auto& e : v) n += value_len<K>(e, cache);
                return n;
            }
        } else {
            return is_absent<K>(v) ? 0 : key + value_len<K>(v, cache);
        }
    }

    static uint8_t* encode(const FieldDesc& f, const void* m, uint8_t* out, SizeCache& cache) {
        const T& v = msg(m).*Member;
        if constexpr (is_optional<T>::value) {
            if (!v) return out;
            out = put_varint(out, f.write_key);
            return write_value<K>(*v, out, cache);
        } else if constexpr (is_vector<T>::value) {
            if (v.empty()) return out;
            if constexpr (numeric(K)) {
                out = put_varint(out, f.write_key);
                out = put_varint(out, packed_payload(v, cache));
                for (const auto& e : v) out = write_value<K>(e, out, cache);
            } else {
                for (const auto& e : v) {
                    out = put_varint(out, f.write_key);
                    out = write_value<K>(e, out, cache);
                }
            }
            return out;
        } else {
            if (is_absent<K>(v)) return out;
            out = put_varint(out, f.write_key);
            return write_value<K>(v, out, cache);
        }
    }

    template <typename V>
    static size_t packed_payload(const V& v, SizeCache& cache) {
        if constexpr (K == Kind::Float)
            return 4 * v.size();
        else if constexpr (K == Kind::Double)
            return 8 * v.size();
        else {
            size_t n = 0;
            for (const auto& e : v) n += value_len<K>(e, cache);
            return n;
        }
    }
};

template <auto Member, size_t I, Kind K>
struct OneofOps {
    using M = typename member_traits<Member>::message;
    using V = typename member_traits<Member>::type;
    using T = std::variant_alternative_t<I, V>;

    static const uint8_t* decode(const FieldDesc&, void* m, const uint8_t* p, WireType, int depth, DecodeState& s) {
        V& v = static_cast<M*>(m)->*Member;
        // The member already set takes the occurrence (a message merges); another member is
        // replaced by a value decoded from this occurrence alone.
        if (v.index() == I) return read_value<K>(std::get<I>(v), p, depth, s);
        T fresh{};
        p = read_value<K>(fresh, p, depth, s);
        if (p) v.template emplace<I>(std::move(fresh));
        return p;
    }
    static const uint8_t* measure(const uint8_t* p, const uint8_t* limit, WireType, int depth, MeasureState& s) {
        return measure_value<K, T>(p, limit, depth, s);
    }
    // The member that is set is written whatever its value.
    static size_t size(const FieldDesc& f, const void* m, SizeCache& cache) {
        const T* v = std::get_if<I>(&(static_cast<const M*>(m)->*Member));
        return v ? varint_len(f.write_key) + value_len<K>(*v, cache) : 0;
    }
    static uint8_t* encode(const FieldDesc& f, const void* m, uint8_t* out, SizeCache& cache) {
        const T* v = std::get_if<I>(&(static_cast<const M*>(m)->*Member));
        if (!v) return out;
        out = put_varint(out, f.write_key);
        return write_value<K>(*v, out, cache);
    }
};

// What field() and oneof() return: the descriptor, and the typed steps the writer inlines.
template <typename O>
struct BoundField {
    using Ops = O;
    FieldDesc desc;
};

template <typename Ops, Kind K>
BoundField<Ops> make_desc(uint32_t number, std::string_view name, bool repeated) {
    FieldDesc d;
    d.number = number;
    d.wire_type = kind_wire_type(K);
    d.packable = repeated && numeric(K);
    d.write_key = make_key(number, d.packable ? WireType::LengthDelimited : d.wire_type);
    d.name = name;
    d.decode = &Ops::decode;
    d.measure = &Ops::measure;
    return {d};
}

}  // namespace detail

// One field bound to a data member (see the top of this file for the shapes).
template <auto Member, Kind K = Kind::Auto>
auto field(uint32_t number, std::string_view name) {
    using T = typename detail::member_traits<Member>::type;
    using E = detail::element_t<T>;
    constexpr Kind kind = K == Kind::Auto ? detail::auto_kind<E>() : K;
    static_assert(kind != Kind::String || std::is_same_v<E, std::string>, "text needs std::string");
    static_assert(!std::is_same_v<T, std::vector<bool>>, "repeated bool is not offered");
    static_assert(kind != Kind::Message || detail::is_optional<T>::value || detail::is_vector<T>::value,
                  "a message field is std::optional (presence) or std::vector (repeated)");
    using Ops = detail::FieldOps<Member, kind>;
    auto bound = detail::make_desc<Ops, kind>(number, name, detail::is_vector<T>::value);
    bound.desc.once = !detail::is_vector<T>::value && !detail::numeric(kind);
    if constexpr (detail::is_vector<T>::value) {
        bound.desc.element_size = sizeof(E);
        bound.desc.reserve = &Ops::reserve;
    }
    return bound;
}

// Member I of a oneof held in a std::variant whose alternative 0 is std::monostate (no member
// set); `name` is the oneof's name, which decode errors of every member carry.
template <auto Member, size_t I, Kind K = Kind::Auto>
auto oneof(uint32_t number, std::string_view name) {
    using V = typename detail::member_traits<Member>::type;
    static_assert(std::is_same_v<std::variant_alternative_t<0, V>, std::monostate>);
    using T = std::variant_alternative_t<I, V>;
    constexpr Kind kind = K == Kind::Auto ? detail::auto_kind<T>() : K;
    auto bound = detail::make_desc<detail::OneofOps<Member, I, kind>, kind>(number, name, false);
    bound.desc.once = !detail::numeric(kind);
    return bound;
}

}  // namespace orvanel::wire
