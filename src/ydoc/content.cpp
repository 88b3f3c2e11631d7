// Any and JSON validation without recursion.
#include "ydoc/content.h"

#include <string_view>
#include <utility>
#include <vector>

namespace orvanel::ydoc {

// Walks nested values to check their form without building them: skip_any moves a reader past one
// tagged Any value, and json_fault runs a JsonScan over a whole JSON text. Both keep the open
// containers in a vector instead of recursing, so deep input costs heap rather than call stack,
// and both cap that vector at kMaxAnyDepth. skip_any reports problems through the reader's fail,
// json_fault through its returned message.
void skip_any(V1Reader& r) {
    // Open containers: elements still to read, and whether each element is preceded by a key.
    std::vector<std::pair<uint64_t, bool>> open;
    for (;;) {
        const size_t at = r.pos();
        const uint8_t tag = r.u8();
        switch (tag) {
            case 127:
            case 126:
            case 121:
            case 120:
                break;  // undefined, null, false, true
            case 125:
                r.skip_varint();
                break;
            case 124:
                r.take(4);
                break;  // float32
            case 123:
            case 122:
                r.take(8);
                break;  // float64, bigint64
            case 119:
                r.var_string();
                break;
            case 116:
                r.var_bytes();
                break;
            case 118:
            case 117: {  // object, array
                // Checked before the count is read, so at the limit even an empty container is
                // refused.
                if (open.size() >= kMaxAnyDepth) r.fail("Any nesting deeper than 10000", at);
                const uint64_t n = r.varuint();
                if (n == 0) break;
                // Empty containers are never pushed, so a stored count starts at 1 or more and the
                // decrement below cannot wrap. An object's first key is read here, its later keys
                // after each completed value.
                open.emplace_back(n, tag == 118);
                if (tag == 118) r.var_string();
                continue;
            }
            default:
                r.fail("unknown Any tag", at);
        }
        // A value is complete: close every container it completes.
        while (!open.empty()) {
            // One value can finish several containers: for tags 117, 1, 117, 1, 126 the null takes
            // the inner count to 0, which completes the outer array's only element, and both are
            // popped.
            if (--open.back().first > 0) {
                if (open.back().second) r.var_string();
                break;
            }
            open.pop_back();
        }
        if (open.empty()) return;
    }
}

namespace {

// Scans one JSON text from front to back. The position is never rewound, so an instance serves for
// a single run().
class JsonScan {
public:
    explicit JsonScan(std::span<const uint8_t> t) : t_(t) {}

    bool too_deep() const { return too_deep_; }

    // True only if the text is exactly one JSON value with optional whitespace around it. The
    // outer loop takes the start of a value, the inner loop what may follow a finished one.
    bool run() {
        std::vector<char> open;  // '{' or '['
        ws();
        for (;;) {
            // A value starts here.
            if (p_ >= t_.size()) return false;
            const uint8_t c = t_[p_];
            if (c == '{' || c == '[') {
                if (open.size() >= kMaxAnyDepth) {
                    too_deep_ = true;
                    return false;
                }
                ++p_;
                ws();
                // An empty container is a finished value at once and is not pushed. This
                // look-ahead is the only place where a closer may directly follow the opener.
                if (p_ < t_.size() && t_[p_] == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    open.push_back(static_cast<char>(c));
                    if (c == '{' && !member_key()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value ended: continue or close the containers around it.
            for (;;) {
                ws();
                // With nothing open, only the end of the text may follow: "1 2" stops at the 2 and
                // is rejected.
                if (open.empty()) return p_ == t_.size();
                if (p_ >= t_.size()) return false;
                const uint8_t d = t_[p_++];
                // A comma commits to another member or element, so "[1,]" fails in scalar() and an
                // object's trailing comma in member_key().
                if (d == ',') {
                    ws();
                    if (open.back() == '{' && !member_key()) return false;
                    break;
                }
                if (d != (open.back() == '{' ? '}' : ']')) return false;
                // The closed container is itself a finished value of its parent, so the inner loop
                // goes round again.
                open.pop_back();
            }
        }
    }

private:
    void ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
    }
    bool member_key() {
        if (!string()) return false;
        ws();
        if (p_ >= t_.size() || t_[p_] != ':') return false;
        ++p_;
        ws();
        return true;
    }
    // Checks the letters only; in "truex" the word matches and run() then rejects the x.
    bool literal(std::string_view word) {
        if (t_.size() - p_ < word.size()) return false;
        for (char ch : word) {
            if (t_[p_++] != static_cast<uint8_t>(ch)) return false;
        }
        return true;
    }
    bool digits() {
        const size_t start = p_;
        while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
        return p_ > start;
    }
    // Expects p_ to be on a '-' or a digit, as scalar() ensures. A leading 0 ends the integer
    // part, so in "01" the number is just 0 and run() rejects the 1.
    bool number() {
        if (t_[p_] == '-') ++p_;
        if (p_ >= t_.size()) return false;
        if (t_[p_] == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ < t_.size() && t_[p_] == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            ++p_;
            if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        if (p_ >= t_.size() || t_[p_] != '"') return false;
        ++p_;
        while (p_ < t_.size()) {
            const uint8_t c = t_[p_++];
            if (c == '"') return true;
            // Raw control characters must be escaped in JSON; bytes from 0x80 up pass without a
            // UTF-8 check here.
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (p_ >= t_.size()) return false;
            const uint8_t e = t_[p_++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i) {
                    if (p_ >= t_.size()) return false;
                    const uint8_t h = t_[p_++];
                    const bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
                    if (!hex) return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool scalar() {
        switch (t_[p_]) {
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return t_[p_] == '-' || (t_[p_] >= '0' && t_[p_] <= '9') ? number() : false;
        }
    }

    std::span<const uint8_t> t_;
    // Never exceeds t_.size(), which keeps the subtraction in literal() from wrapping.
    size_t p_ = 0;
    bool too_deep_ = false;
};

}  // namespace

// Returns nullptr for valid text, otherwise a string literal that the caller must not free. Empty
// text counts as invalid, since a value is required.
const char* json_fault(std::span<const uint8_t> text) {
    JsonScan scan(text);
    if (scan.run()) return nullptr;
    return scan.too_deep() ? "JSON nesting deeper than 10000" : "invalid JSON content";
}

}  // namespace orvanel::ydoc
