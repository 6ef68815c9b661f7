// The BER reader: identifiers in one octet or several, lengths in short and long form, and the
// bounds it keeps (the input's end, definite lengths, the nesting depth).
#include <gtest/gtest.h>

#include <limits>

#include "csta/BerReader.h"
#include "tests/csta/CstaTestSupport.h"

namespace {

using csta::BerElement;
using csta::BerReader;
using cstatest::Bytes;
using cstatest::hex;

struct ElementCase {
    const char* hex;      // one element, possibly followed by more input
    uint8_t identifier;   // BerElement::identifier
    uint32_t tag;         // BerElement::tag
    size_t offset;        // where the content starts
    size_t length;        // content octets
};

TEST(BerReader, ReadsIdentifiersAndLengths) {
    const ElementCase cases[] = {
        {"02 01 05", 0x02, 2, 2, 1},
        {"a1 00", 0xa1, 1, 2, 0},
        {"04 81 03 aa bb cc", 0x04, 4, 3, 3},                 // long form, not minimal
        {"04 82 00 03 aa bb cc", 0x04, 4, 4, 3},
        {"04 83 00 00 02 aa bb", 0x04, 4, 5, 2},
        {"04 84 00 00 00 01 aa", 0x04, 4, 6, 1},
        {"5f 1f 01 00", 0x5f, 31, 3, 1},                      // application 31, the first long tag
        {"9f 81 00 00", 0x9f, 128, 4, 0},                     // context 128
        {"bf 87 ff 7f 02 01 01", 0xbf, (7u << 14) | (0x7fu << 7) | 0x7fu, 5, 2},
        {"ff ff ff ff 7f 00", 0xff, (1u << 28) - 1, 6, 0},    // private, the largest tag taken
        {"30 03 02 01 01 05 00", 0x30, 16, 2, 3},             // the next element stays unread
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes bytes = hex(c.hex);
        BerReader reader(bytes.data(), bytes.size());
        BerElement element;
        ASSERT_TRUE(reader.next(element)) << reader.problem();
        EXPECT_EQ(element.identifier, c.identifier);
        EXPECT_EQ(element.tag, c.tag);
        EXPECT_EQ(element.content, bytes.data() + c.offset);
        EXPECT_EQ(element.length, c.length);
        EXPECT_EQ(element.constructed(), (c.identifier & 0x20) != 0);
        EXPECT_FALSE(reader.failed());
    }
}

struct RefusedCase {
    const char* hex;     // the input
    const char* problem; // BerReader::problem
};

TEST(BerReader, RefusesWhatItCannotReadWithinTheInput) {
    const RefusedCase cases[] = {
        {"02", "length missing"},
        {"1f", "tag cut short"},
        {"1f 81", "tag cut short"},
        {"1f 81 81 81 81 01 00", "tag number too large"},
        {"04 80 00 00", "indefinite length"},
        {"04 85 00 00 00 00 01 aa", "length of more than 4 octets"},
        {"04 ff", "length of more than 4 octets"},
        {"04 82 01", "length cut short"},
        {"04 02 aa", "length past the end"},
        {"04 84 ff ff ff ff aa", "length past the end"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes bytes = hex(c.hex);
        BerReader reader(bytes.data(), bytes.size());
        BerElement element;
        EXPECT_FALSE(reader.next(element));
        ASSERT_TRUE(reader.failed());
        EXPECT_STREQ(reader.problem(), c.problem);
        EXPECT_FALSE(reader.next(element)); // and stays failed
        const char* problem = nullptr;
        EXPECT_FALSE(BerReader::wellFormed(bytes.data(), bytes.size(), problem));
        EXPECT_STREQ(problem, c.problem);
    }
}

// A reader of an element's content reads that content only, one level deeper.
TEST(BerReader, InsideReadsTheContentOnly) {
    Bytes bytes = hex("30 06 02 01 07 04 01 aa 05 00");
    BerReader reader(bytes.data(), bytes.size());
    BerElement sequence, element;
    ASSERT_TRUE(reader.next(sequence));
    BerReader inside = reader.inside(sequence);
    ASSERT_TRUE(inside.next(element));
    EXPECT_EQ(element.identifier, 0x02);
    ASSERT_TRUE(inside.next(element));
    EXPECT_EQ(element.identifier, 0x04);
    EXPECT_FALSE(inside.next(element));
    EXPECT_TRUE(inside.atEnd());
    EXPECT_FALSE(inside.failed());
    ASSERT_TRUE(reader.next(element));
    EXPECT_EQ(element.identifier, 0x05);
    EXPECT_TRUE(reader.atEnd());
}

// Sixteen levels are read, the seventeenth is refused, also when a primitive element sits there.
TEST(BerReader, BoundsTheNesting) {
    const char* problem = nullptr;
    for (int levels : {1, 15}) {
        Bytes bytes = cstatest::nested(levels);
        EXPECT_TRUE(BerReader::wellFormed(bytes.data(), bytes.size(), problem)) << levels << problem;
    }
    Bytes deepest = cstatest::nested(16);
    EXPECT_FALSE(BerReader::wellFormed(deepest.data(), deepest.size(), problem));
    EXPECT_STREQ(problem, "nested too deep");
    Bytes emptyAtSixteen = cstatest::tlv(0x30, Bytes());
    for (int i = 0; i < 15; i++) emptyAtSixteen = cstatest::tlv(0x30, emptyAtSixteen);
    EXPECT_TRUE(BerReader::wellFormed(emptyAtSixteen.data(), emptyAtSixteen.size(), problem));
    // A constructed element inside a primitive one is not looked into.
    Bytes opaque = hex("04 04 30 80 00 00");
    EXPECT_TRUE(BerReader::wellFormed(opaque.data(), opaque.size(), problem));
}

struct IntegerCase {
    const char* hex; // the content
    bool ok;         // read as an integer
    int64_t value;   // its value
};

TEST(BerReader, ReadsIntegersOfOneToEightOctets) {
    const IntegerCase cases[] = {
        {"00", true, 0},
        {"05", true, 5},
        {"ff", true, -1},
        {"00 80", true, 128},
        {"ff 7f", true, -129},
        {"7f ff ff ff ff ff ff ff", true, std::numeric_limits<int64_t>::max()},
        {"80 00 00 00 00 00 00 00", true, std::numeric_limits<int64_t>::min()},
        {"", false, 0},
        {"01 00 00 00 00 00 00 00 00", false, 0},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes content = hex(c.hex);
        BerElement element;
        element.identifier = 0x02;
        element.content = content.data();
        element.length = content.size();
        int64_t value = 0;
        EXPECT_EQ(BerReader::integer(element, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(BerReader, EmptyInputIsWellFormedAndEnds) {
    BerReader reader(nullptr, 5);
    BerElement element;
    EXPECT_TRUE(reader.atEnd());
    EXPECT_FALSE(reader.next(element));
    EXPECT_FALSE(reader.failed());
}

} // namespace
