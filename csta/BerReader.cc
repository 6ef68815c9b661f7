/*
 * Walks tag-length-value elements over a borrowed buffer, checking the position against the size
 * before it reads on. Two pieces of state carry the progress: the position moves on only after a
 * whole element has been accepted, and the first problem recorded stops further reads. Nested
 * content is read by a fresh reader one level deeper, which the well-formedness check uses to
 * recurse and to pass an inner problem outwards.
 */
#include "csta/BerReader.h"

namespace csta {

namespace {
const uint8_t kLongTag = 0x1F;      // low identifier bits that announce a long-form tag
const uint8_t kMore = 0x80;         // in a long-form tag octet: more octets follow
const uint8_t kLongLength = 0x80;   // first length octet: long form (0x80 alone: indefinite)
}

BerReader::BerReader(const uint8_t* data, size_t size) : BerReader(data, size, 0) {}

BerReader::BerReader(const uint8_t* data, size_t size, int depth)
    : _data(data), _size(data ? size : 0), _depth(depth) {}

bool BerReader::fail(const char* problem) {
    if (!_problem) _problem = problem;
    return false;
}

bool BerReader::next(BerElement& element) {
    if (failed() || atEnd()) return false;
    if (_depth >= kMaxDepth) return fail("nested too deep");
    size_t at = _at;
    // Filled locally so that a malformed element leaves the caller's element and the position
    // untouched.
    BerElement read;
    read.identifier = _data[at++];
    read.tag = read.identifier & kLongTag;
    if (read.tag == kLongTag) {
        read.tag = 0;
        for (int octets = 0;; octets++) {
            if (at >= _size) return fail("tag cut short");
            if (octets == kMaxTagOctets) return fail("tag number too large");
            uint8_t octet = _data[at++];
            // Each octet adds seven bits, high ones first: 0x81 0x05 gives (1 << 7) | 5 = 133.
            read.tag = (read.tag << 7) | (octet & 0x7F);
            if (!(octet & kMore)) break;
        }
    }
    if (at >= _size) return fail("length missing");
    uint8_t first = _data[at++];
    if (first == kLongLength) return fail("indefinite length");
    if (first & kLongLength) {
        int octets = first & 0x7F;
        if (octets > kMaxLengthOctets) return fail("length of more than 4 octets");
        if (_size - at < (size_t)octets) return fail("length cut short");
        // The length is big-endian: 0x82 0x01 0x2C announces two octets and gives 1 * 256 + 44 =
        // 300.
        for (int i = 0; i < octets; i++) read.length = (read.length << 8) | _data[at++];
    } else {
        read.length = first;
    }
    // Compared with what is left, because adding a large length to the position could overflow.
    if (read.length > _size - at) return fail("length past the end");
    read.content = _data + at;
    _at = at + read.length;
    element = read;
    return true;
}

BerReader BerReader::inside(const BerElement& element) const {
    return BerReader(element.content, element.length, _depth + 1);
}

bool BerReader::wellFormed(const uint8_t* data, size_t size, const char*& problem) {
    BerReader reader(data, size);
    bool ok = reader.wellFormedInside();
    problem = reader.problem();
    return ok;
}

bool BerReader::wellFormedInside() {
    BerElement element;
    while (next(element)) {
        if (!element.constructed()) continue;
        BerReader content = inside(element);
        if (!content.wellFormedInside()) return fail(content.problem());
    }
    return !failed();
}

bool BerReader::integer(const BerElement& element, int64_t& value) {
    // Eight octets fill an int64_t, and empty content has no sign octet to look at.
    if (element.length < 1 || element.length > 8) return false;
    // Sign-extended from the first octet, then shifted in as unsigned to stay defined.
    uint64_t bits = (element.content[0] & 0x80) ? ~(uint64_t)0 : 0;
    for (size_t i = 0; i < element.length; i++) bits = (bits << 8) | element.content[i];
    value = (int64_t)bits;
    return true;
}

} // namespace csta
