// A bounded reader of BER encodings, for naming CSTA messages without an ASN.1 library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace csta {

// One element as read: its identifier and where its content lies in the reader's input.
struct BerElement {
    uint8_t identifier = 0;           // first identifier octet: class, constructed bit, tag (0x1F: long form)
    uint32_t tag = 0;                 // tag number, also when written in long form
    const uint8_t* content = nullptr; // first content octet, inside the input
    size_t length = 0;                // content octets

    bool constructed() const { return identifier & 0x20; }
    bool is(uint8_t wanted) const { return identifier == wanted; } // a one-octet identifier, e.g. 0xA1
};

// Reads elements one after another from bytes it borrows, never past their end: definite lengths
// only (short form, or long form with at most 4 length octets), each checked against what
// remains; an indefinite length, or a nesting deeper than kMaxDepth, fails the reader. A failed
// reader stays failed and names the problem. Reading never changes the input.
class BerReader {
public:
    static constexpr int kMaxDepth = 16;       // element levels, the outermost element being level 1
    static constexpr int kMaxLengthOctets = 4; // octets of a long-form length
    static constexpr int kMaxTagOctets = 4;    // octets after the first of a long-form tag (28 bits)

    BerReader(const uint8_t* data, size_t size);

    // The next element; false at the end of the input or when it is malformed (then failed()).
    bool next(BerElement& element);
    // A reader of the element's content, one level deeper.
    BerReader inside(const BerElement& element) const;

    bool atEnd() const { return _at >= _size; }
    bool failed() const { return _problem != nullptr; }
    const char* problem() const { return _problem; } // what was malformed; null while none was

    // True when the bytes are a series of well-formed elements, constructed ones checked inside
    // down to kMaxDepth; otherwise false with the first problem found.
    static bool wellFormed(const uint8_t* data, size_t size, const char*& problem);
    // The content as a two's-complement INTEGER or ENUMERATED of 1 to 8 octets.
    static bool integer(const BerElement& element, int64_t& value);

private:
    BerReader(const uint8_t* data, size_t size, int depth);
    bool fail(const char* problem);
    bool wellFormedInside();

    const uint8_t* _data;  // the input, borrowed
    size_t _size;          // its length
    size_t _at = 0;        // octets read so far
    int _depth;            // level of the element that holds this input; 0 for the whole input
    const char* _problem = nullptr; // the first problem found; null while none was
};

} // namespace csta
