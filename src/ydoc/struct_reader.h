// Walks the client sections of a v1 update and their structs one at a time, checking each as it
// goes; nothing is kept but the current struct. Faults are thrown as V1Reader::Malformed: the
// decoder turns them into refusals, and readers over validated updates never meet one.
#pragma once

#include <cstdint>
#include <span>

#include "ydoc/update.h"

namespace orvanel::ydoc {

class StructReader {
public:
    explicit StructReader(std::span<const uint8_t> bytes) : r_(bytes) {}
    // Over an update that decode_update accepted: contents are not checked again.
    static StructReader trusted(std::span<const uint8_t> bytes) {
        StructReader r(bytes);
        r.r_.trust();
        return r;
    }

    // Reads again the struct at byte `at` of a validated update, given its client and clock.
    static Struct read_at(std::span<const uint8_t> bytes, size_t at, uint64_t client, uint64_t clock) {
        StructReader one(bytes);
        one.r_ = V1Reader(bytes, at);
        one.r_.trust();
        one.begun_ = true;
        one.structs_left_ = 1;
        one.client_ = client;
        one.clock_ = clock;
        return *one.next_struct();
    }

    // Moves to the next section; false after the last one (pos() is then the delete set's start).
    bool next_section();
    // The next struct of the current section, or nullptr at its end.
    const Struct* next_struct();
    // The next struct of the update, across sections; nullptr after the last.
    const Struct* next();

    uint64_t client() const { return client_; }
    uint64_t section_clock() const { return section_clock_; }  // first clock of the current section
    size_t pos() const { return r_.pos(); }
    V1Reader& reader() { return r_; }

private:
    V1Reader r_;
    bool begun_ = false;
    uint64_t sections_left_ = 0;
    uint64_t structs_left_ = 0;
    uint64_t client_ = 0;
    uint64_t clock_ = 0;
    uint64_t section_clock_ = 0;
    Struct cur_;
};

}  // namespace orvanel::ydoc
