// Byte buffers: growth, comparisons, searches, printed forms and hexadecimal text.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::StderrCapture;
using testsupport::drainPool;

namespace {

using Bytes = std::vector<uint8_t>;

// An empty vector passes length 0 with a pointer that may be null, so the factory has to accept
// that pair.
FData* data(const Bytes& b) {
    return FData::dataWithBytes(b.data(), (uint32_t)b.size());
}

// Returns a copy, which stays valid when the buffer is later resized. The length is checked first
// because an empty buffer can have null as its bytes.
Bytes contents(FData* d) {
    return d->length() ? Bytes(d->bytes(), d->bytes() + d->length()) : Bytes();
}

// Uses the stored length, so a NUL inside the text would not cut the comparison short. A null
// pointer is replaced because std::string must not be built from one.
std::string text(FString* s) {
    return std::string(s->bytes() ? s->bytes() : "", s->length());
}

class FDataTest : public ::testing::Test {
protected:
    // Drains what the factories returned; buffers made with new are released by the tests
    // themselves. Derived fixtures that override this have to call it.
    void TearDown() override { drainPool(); }
};

TEST_F(FDataTest, Construction) {
    const uint8_t three[] = {1, 2, 3};
    FData* empty = new FData();
    // An empty buffer allocates nothing, so callers must expect null from bytes() when the length
    // is 0.
    EXPECT_EQ(empty->bytes(), nullptr);
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_EQ(empty->capacity(), 0u);

    FData* fromBytes = new FData(three, 3);
    FMutableData* copy = new FMutableData(fromBytes);
    // The cast selects the constructor that takes another buffer; a null source makes an empty
    // buffer.
    FData* fromNull = new FData((const FData*)nullptr);
    EXPECT_EQ(contents(fromBytes), (Bytes{1, 2, 3}));
    EXPECT_EQ(fromBytes->capacity(), 3u);
    EXPECT_EQ(contents(copy), (Bytes{1, 2, 3}));
    EXPECT_EQ(copy->capacity(), 3u);
    // The copy has storage of its own, so changing the mutable buffer leaves its source as it was.
    EXPECT_NE(copy->bytes(), fromBytes->bytes());
    EXPECT_EQ(fromNull->length(), 0u);
    EXPECT_STREQ(fromBytes->className()->cString(), "FData");
    EXPECT_STREQ(copy->className()->cString(), "FMutableData");

    FData* factory = FData::dataWithBytes(three, 2);
    EXPECT_EQ(contents(factory), (Bytes{1, 2}));
    EXPECT_EQ(factory->autoreleaseCount(), 1);
    FMutableData* mutableFactory = FMutableData::dataWithBytes(three, 3);
    EXPECT_STREQ(mutableFactory->className()->cString(), "FMutableData");
    EXPECT_EQ(mutableFactory->autoreleaseCount(), 1);

    // Casting one entry gives the list a single element type, which the loop needs. The two
    // factory results are left out because the pool owns them.
    for (FData* d : {empty, fromBytes, (FData*)copy, fromNull}) d->release();
}

TEST_F(FDataTest, PrintedForms) {
    // description puts a blank after each full group of eight bytes, even when nothing follows:
    // ten bytes give "<1002030405060708 090a>", but exactly eight end in " >". spacedDescription
    // puts a blank after every byte, the last one included. hexString has neither brackets nor
    // blanks, so it is empty for an empty buffer.
    struct Case {
        Bytes bytes;
        const char* description;
        const char* hex;
        const char* spaced;
    } cases[] = {
        {{}, "<>", "", "<>"},
        {{0x10, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a}, "<1002030405060708 090a>",
         "1002030405060708090a", "<10 02 03 04 05 06 07 08 09 0a >"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, "<0001020304050607 >", "0001020304050607", "<00 01 02 03 04 05 06 07 >"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "<0001020304050607 08090a0b0c0d0e0f >",
         "000102030405060708090a0b0c0d0e0f", "<00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f >"},
        {{0xff, 0x00, 0xab}, "<ff00ab>", "ff00ab", "<ff 00 ab >"},
    };
    for (const Case& c : cases) {
        FData* d = data(c.bytes);
        EXPECT_EQ(text(d->description()), c.description);
        EXPECT_EQ(text(d->hexString()), c.hex);
        EXPECT_EQ(text(d->spacedDescription()), c.spaced);
        FMutableData* m = new FMutableData(d);
        EXPECT_EQ(text(m->description()), c.description); // the same forms for the mutable class
        m->release();
    }
}

TEST_F(FDataTest, IntValueTakesTheLastFourBytesBigEndian) {
    // Shorter buffers count as if zeros stood in front: 01 02 gives 0x0102, which is 258. Of five
    // bytes the first is dropped, so 01 02 03 04 05 gives 0x02030405. Four bytes fill the sign bit
    // as well, so ff ff ff ff is -1.
    struct Case {
        Bytes bytes;
        int32_t value;
    } cases[] = {
        {{}, 0},
        {{0x01}, 1},
        {{0x01, 0x02}, 0x0102},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, 0x02030405},
        {{0xff, 0xff, 0xff, 0xff}, -1},
        {{0x80, 0x00, 0x00, 0x00}, INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(data(c.bytes)->intValue(), c.value) << c.bytes.size();
}

TEST_F(FDataTest, CompareAndEquality) {
    // The result is exactly -1, 0 or 1, not just a value of that sign. When one buffer is the
    // beginning of the other, the shorter one comes first: {1,2} against {1,2,3} gives -1.
    struct Case {
        Bytes left;
        Bytes right;
        int result;
    } cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 0},
        {{1, 2, 3}, {1, 2, 4}, -1},
        {{0x80}, {0x7f}, 1}, // bytes compare unsigned
        {{1, 2}, {1, 2, 3}, -1},
        {{1, 2, 3}, {1, 2}, 1},
        {{}, {}, 0},
        {{0, 0}, {0, 0}, 0}, // NULs are bytes like any other
        {{0, 1}, {0, 2}, -1},
    };
    for (const Case& c : cases) {
        FData* left = data(c.left);
        FData* right = data(c.right);
        EXPECT_EQ(left->compare(right), c.result);
        // Both equality methods have to agree with compare, or look-ups and ordering would
        // contradict each other.
        EXPECT_EQ(left->isEqualToData(right), c.result == 0);
        EXPECT_EQ(left->isEqual(right), c.result == 0);
    }
    FData* d = data({1, 2});
    // Null is a permitted argument and never equal: compare answers -1, the same as for a larger
    // buffer.
    EXPECT_EQ(d->compare(nullptr), -1);
    EXPECT_EQ(d->compare(d), 0);
    EXPECT_FALSE(d->isEqualToData(nullptr));
    EXPECT_TRUE(d->isEqualToData(d));

    struct Other {
        const char* what;
        FObject* other;
        bool equal;
    } others[] = {
        {"a mutable buffer with the same bytes", FMutableData::dataWithBytes("ab", 2), true},
        {"a string with the same bytes", FString::stringWithCString("ab"), false},
        {"null", nullptr, false},
        {"itself", nullptr, true},
    };
    FData* ab = FData::dataWithBytes("ab", 2);
    // The buffer is created after the table, so the row "itself" gets its pointer only here. The
    // index 3 must follow if rows are added or moved.
    others[3].other = ab;
    // A mutable buffer can equal an immutable one, but a string with the same bytes cannot: the
    // kind of object counts as well as the contents.
    for (const Other& o : others) EXPECT_EQ(ab->isEqual(o.other), o.equal) << o.what;
    EXPECT_TRUE(FMutableData::dataWithBytes("ab", 2)->isEqual(ab));
}

TEST_F(FDataTest, IndexOfBytes) {
    // In the first row the 0x10 at index 0 is followed by 0x02, so the search has to go on to
    // index 3. A pattern longer than the buffer needs care, since 2 - 3 wraps in unsigned
    // arithmetic. An empty pattern is found at 0, even in an empty buffer.
    struct Case {
        Bytes buffer;
        Bytes pattern;
        int32_t index;
    } cases[] = {
        {{0x10, 0x02, 0x41, 0x10, 0x03}, {0x10, 0x03}, 3},
        {{0x10, 0x02, 0x41, 0x10, 0x03}, {0x10}, 0}, // the first occurrence
        {{0x10, 0x02, 0x41, 0x10, 0x03}, {0x03}, 4}, // at the very end
        {{0x10, 0x02}, {0x10, 0x02, 0x03}, -1},      // longer than the buffer
        {{0x10, 0x02}, {0x10, 0x02}, 0},
        {{0x10, 0x02}, {0x10, 0x03}, -1},
        {{0x10, 0x02, 0x41}, {0x42}, -1},
        {{0x10, 0x02}, {}, 0},
        {{}, {}, 0},
        {{}, {0x01}, -1},
    };
    for (const Case& c : cases) {
        FData* buffer = data(c.buffer);
        EXPECT_EQ(buffer->indexOfBytes(c.pattern.data(), (uint32_t)c.pattern.size()), c.index);
        EXPECT_EQ(buffer->indexOfData(data(c.pattern)), c.index);
    }
}

TEST_F(FDataTest, GrowthIsExactAndNewBytesAreZero) {
    FMutableData* m = new FMutableData();
    m->appendBytes("abc", 3);
    EXPECT_EQ(m->capacity(), 3u);
    m->appendBytes("de", 2);
    EXPECT_EQ(m->capacity(), 5u); // no growth factor
    // A null source adds nothing, even with a count of 4: neither length nor contents change.
    m->appendBytes(nullptr, 4);
    m->appendData(nullptr);
    EXPECT_EQ(contents(m), (Bytes{'a', 'b', 'c', 'd', 'e'}));

    m->setLength(2); // shrinking keeps the storage
    EXPECT_EQ(m->length(), 2u);
    EXPECT_EQ(m->capacity(), 5u);
    m->setLength(4); // growing again within the storage clears the old bytes
    EXPECT_EQ(contents(m), (Bytes{'a', 'b', 0, 0}));
    // 4 + 3 = 7 exceeds the capacity of 5, so the storage grows here, to exactly 7, and the added
    // bytes are zero as well.
    m->increaseLengthBy(3);
    EXPECT_EQ(contents(m), (Bytes{'a', 'b', 0, 0, 0, 0, 0}));
    EXPECT_EQ(m->capacity(), 7u);

    m->appendData(FData::dataWithBytes("xy", 2));
    EXPECT_EQ(contents(m), (Bytes{'a', 'b', 0, 0, 0, 0, 0, 'x', 'y'}));

    m->setCapacity(256); // discards the contents
    EXPECT_EQ(m->length(), 0u);
    EXPECT_EQ(m->capacity(), 256u);
    // Taken after setCapacity, which may replace the storage; the comparison below is about the
    // appends alone.
    const uint8_t* storage = m->bytes();
    // 256 single bytes fill the reserved room to the last one, so this is also the limit up to
    // which the pointer stays valid.
    for (int i = 0; i < 256; i++) m->appendBytes("z", 1);
    EXPECT_EQ(m->bytes(), storage); // reserved room: no reallocation
    EXPECT_EQ(m->capacity(), 256u);
    m->release();

    FMutableData* reserved = FMutableData::dataWithCapacity(250);
    EXPECT_EQ(reserved->length(), 0u);
    EXPECT_EQ(reserved->capacity(), 250u);
}

// Room behind the bytes for appending in small pieces: the contents stay, storage that grows at
// least doubles, and room already there is not touched; exact growth stays as it is otherwise.
TEST_F(FDataTest, ReserveBehindGrowsInStepsAndKeepsTheBytes) {
    FMutableData* m = new FMutableData();
    // Asking for no room on an empty buffer allocates nothing.
    m->reserveBehind(0);
    EXPECT_EQ(m->capacity(), 0u);
    m->reserveBehind(3);
    EXPECT_EQ(m->capacity(), 3u); // nothing to double yet
    m->appendBytes("abc", 3);
    // Length and capacity are both 3, so 4 bytes are needed; doubling gives 6, the larger of the
    // two.
    m->reserveBehind(1);
    EXPECT_EQ(m->capacity(), 6u); // doubled: more than the one byte asked for
    EXPECT_EQ(contents(m), (Bytes{'a', 'b', 'c'}));
    // The room is counted from the length, not from the capacity: 3 + 10 = 13 is needed, and
    // doubling 6 would give only 12.
    m->reserveBehind(10);
    EXPECT_EQ(m->capacity(), 13u); // more than double was asked for: that much
    const uint8_t* storage = m->bytes();
    // 13 - 3 leaves exactly 10 free bytes, the most that can be asked for without a reallocation.
    m->reserveBehind(10); // room is there
    EXPECT_EQ(m->bytes(), storage);
    EXPECT_EQ(m->capacity(), 13u);
    EXPECT_EQ(contents(m), (Bytes{'a', 'b', 'c'}));

    // 31,619 bytes in 256-byte appends: storage replaced a handful of times, not on every append.
    FMutableData* stream = new FMutableData();
    int replaced = 0;
    // The capacity goes 256, 512, 1024 and on to 32768, which makes 8 replacements for 124
    // appends. That is where the limit of 8 below comes from.
    for (uint32_t at = 0; at < 31619; at += 256) {
        // The last piece is shorter: 31619 - 123 * 256 = 131 bytes.
        uint32_t count = 31619 - at < 256 ? 31619 - at : 256;
        uint32_t before = stream->capacity();
        stream->reserveBehind(count);
        if (stream->capacity() != before) replaced++;
        // Each piece is filled with its own number, 0 to 123, so bytes lost or moved by a
        // reallocation could show up as a wrong value.
        std::vector<uint8_t> piece(count, (uint8_t)(at / 256));
        stream->appendBytes(piece.data(), count);
    }
    EXPECT_EQ(stream->length(), 31619u);
    EXPECT_LE(replaced, 8);
    // The last byte belongs to piece 31618 / 256 = 123.
    EXPECT_EQ(stream->bytes()[31618], (uint8_t)(31618 / 256));
    stream->release();
    m->release();
}

// Hexadecimal text to bytes; pairs that do not convert fully are reported on errorLog.
class StringToDataTest : public FDataTest {
protected:
    void SetUp() override {
        // errorLog is shared by the whole process, so the previous channel is kept aside and put
        // back in TearDown.
        _saved = errorLog;
        errorLog = new FLog(nullptr); // to standard error
    }
    void TearDown() override {
        // Releases the channel made in SetUp. A test may have cleared it already, so this relies
        // on FClear coping with a pointer it has cleared before.
        FClear(errorLog);
        errorLog = _saved;
        // The override replaces the base version, so without this call the pool would not be
        // drained after these tests.
        FDataTest::TearDown();
    }
    FLog* _saved; // the channel the process had before
};

TEST_F(StringToDataTest, ConvertsPairsAndReportsBadOnes) {
    // Each pair yields one byte, even a bad one, so later bytes keep their places: "10zz03" gives
    // 10 00 03. What converts before the bad character counts, so "1z" gives 01. The leading 0 is
    // added before the pairs are formed: "102" is read as 01 02, and "z" is reported as "0z".
    struct Case {
        const char* hex;
        Bytes bytes;
        const char* message; // the pair reported, or null
    } cases[] = {
        {"", {}, nullptr},
        {"1002", {0x10, 0x02}, nullptr},
        {"102", {0x01, 0x02}, nullptr}, // an odd count gets a leading 0
        {"AbcD", {0xab, 0xcd}, nullptr},
        {"zz", {0x00}, "zz"},
        {"1z", {0x01}, "1z"},
        {"z", {0x00}, "0z"},
        {" f", {0x0f}, nullptr}, // strtol accepts a leading blank
        {"-1", {0xff}, nullptr}, // and a sign; the low eight bits count
        {"10zz03", {0x10, 0x00, 0x03}, "zz"},
    };
    for (const Case& c : cases) {
        // The capture has to begin before the conversion, and one per row keeps a message from
        // being counted for the next row.
        StderrCapture err;
        FMutableData* d = FData::stringToData(FString::stringWithCString(c.hex));
        std::string written = err.text();
        ASSERT_NE(d, nullptr) << c.hex;
        EXPECT_STREQ(d->className()->cString(), "FMutableData");
        EXPECT_EQ(d->autoreleaseCount(), 1);
        EXPECT_EQ(contents(d), c.bytes) << c.hex;
        std::string expected =
            c.message ? std::string("(ASSERTION FAILED)FData::stringToData : could not convert ") + c.message +
                            " into hex, ignoring\n"
                      : "";
        // The time stamp differs from run to run, so it is removed for the exact comparison and
        // its presence is checked separately. An expected empty text also proves that good pairs
        // report nothing.
        EXPECT_EQ(testsupport::stripTimeStamps(written), expected) << c.hex;
        EXPECT_TRUE(testsupport::allLinesTimeStamped(written)) << written;
    }
    // Null in gives null out, whereas an empty string gives an empty buffer.
    EXPECT_EQ(FData::stringToData(nullptr), nullptr);
}

TEST_F(StringToDataTest, BadPairWithoutErrorLogIsStillConverted) {
    // Leaves the process without an error channel for this test; TearDown restores the saved one.
    FClear(errorLog);
    StderrCapture err;
    FMutableData* d = FData::stringToData(FString::stringWithCString("zz01"));
    EXPECT_EQ(err.text(), "");
    // The bad pair still becomes 00 and the good one after it is converted, so the result does not
    // depend on whether a log exists.
    EXPECT_EQ(contents(d), (Bytes{0x00, 0x01}));
}

} // namespace
