// Byte strings and the text utilities.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/FData.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::TempDir;
using testsupport::drainPool;

namespace {

// Checks the byte strings and the free text helpers against tables of inputs and expected results.
// Results are read through text(), which takes bytes() together with length(), so embedded NULs
// take part in the comparison and a null bytes() reads as empty. Strings from the factories are
// autoreleased and go with the pool that TearDown drains after each test; strings made with new
// are released by the test itself.
std::string text(FString* s) {
    return std::string(s->bytes() ? s->bytes() : "", s->length());
}

// Passing the size keeps embedded NULs, which a plain C string would lose. The result is
// autoreleased, so callers use it within the test and do not release it.
FString* bytes(const std::string& s) {
    return FString::stringWithBytes(s.data(), (uint32_t)s.size());
}

class FStringTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so no autoreleased string is carried into the
    // next test.
    void TearDown() override { drainPool(); }
};

// INT32_MIN is a case of its own: its magnitude, 2147483648, does not fit in int32_t, so negating
// the value before taking its digits would overflow.
TEST_F(FStringTest, DecimalFormOfIntegers) {
    struct Case {
        int32_t value;
        const char* decimal;
    } cases[] = {
        {0, "0"}, {-1, "-1"}, {7, "7"}, {10, "10"}, {-100, "-100"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(FString::stringWithInt(c.value)), c.decimal) << c.value;
        // An object made with new does not belong to the pool, hence the release below.
        FMutableString* m = new FMutableString(c.value);
        EXPECT_EQ(text(m), c.decimal);
        m->release();
    }
}

// The initializers call the factories, so all the strings exist before the first check. A null
// source gives an empty string even with a length of 5.
TEST_F(FStringTest, FactoriesReturnAutoreleasedStrings) {
    struct Case {
        const char* factory;
        FString* made;
        std::string expected;
        const char* className;
    } cases[] = {
        {"string", FString::string(), "", "FString"},
        {"stringWithCString", FString::stringWithCString("abc"), "abc", "FString"},
        {"stringWithCString(null)", FString::stringWithCString(nullptr), "", "FString"},
        {"stringWithBytes keeps NULs", FString::stringWithBytes("a\0b", 3), std::string("a\0b", 3), "FString"},
        {"stringWithBytes(null)", FString::stringWithBytes(nullptr, 5), "", "FString"},
        {"stringWithFormat", FString::stringWithFormat("%d-%s", 5, "x"), "5-x", "FString"},
        {"mutableString", FMutableString::mutableString(), "", "FMutableString"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.made, nullptr) << c.factory;
        EXPECT_EQ(text(c.made), c.expected) << c.factory;
        EXPECT_EQ(c.made->length(), c.expected.size()) << c.factory;
        // The class is asked through an FString pointer, so the mutableString row shows that the
        // answer comes from the object's own class.
        EXPECT_STREQ(c.made->className()->cString(), c.className) << c.factory;
        // One reference with one autorelease pending means that the pool holds the only claim: the
        // drain frees the string unless somebody retains it.
        EXPECT_EQ(c.made->retainCount(), 1) << c.factory;
        EXPECT_EQ(c.made->autoreleaseCount(), 1) << c.factory;
    }
}

TEST_F(FStringTest, CopyConstructorCopiesEveryByte) {
    FString* original = FString::stringWithBytes("x\0y", 3);
    FString* copy = new FString(original);
    FMutableString* mutableCopy = new FMutableString(original);
    // The cast selects the copying constructor, since a bare nullptr would fit a C string
    // parameter just as well.
    FString* fromNull = new FString((const FString*)nullptr);
    EXPECT_EQ(text(copy), std::string("x\0y", 3));
    EXPECT_EQ(text(mutableCopy), std::string("x\0y", 3));
    EXPECT_EQ(fromNull->length(), 0u);
    copy->release();
    mutableCopy->release();
    fromNull->release();
}

// Results are exactly -1, 0 or 1, not just a sign. For "ab" and "abc" the two common bytes are
// equal, so the shorter string sorts first and the result is -1.
TEST_F(FStringTest, CompareOrdersBytesThenLengths) {
    struct Case {
        std::string left;
        std::string right;
        int result;
    } cases[] = {
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"abc", "abc", 0},
        {"", "", 0},
        {"", "a", -1},
        {"B", "a", -1}, // bytes, not letters
        {"\xff", "a", 1}, // unsigned, as strncmp compares
        // The common part is compared like C strings: it ends at the first NUL.
        {std::string("a\0b", 3), std::string("a\0c", 3), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes(c.left)->compare(bytes(c.right)), c.result) << c.left << " vs " << c.right;
        // Equality has to agree with compare(), even where the bytes differ: "a\0b" and "a\0c"
        // match up to the NUL and are both 3 long, so they count as equal.
        EXPECT_EQ(bytes(c.left)->isEqualToString(bytes(c.right)), c.result == 0);
    }
    FString* s = FString::stringWithCString("abc");
    // A null string sorts before "abc" instead of being an error.
    EXPECT_EQ(s->compare(nullptr), 1);
    EXPECT_EQ(s->compare(s), 0);
    EXPECT_EQ(s->compareCString("abd"), -1);
    EXPECT_EQ(s->compareCString(nullptr), 1); // against the empty string
    EXPECT_TRUE(s->isEqualToCString("abc"));
    EXPECT_FALSE(s->isEqualToCString("ABC"));
}

TEST_F(FStringTest, IsEqualAcceptsOnlyStringClasses) {
    FString* s = FString::stringWithCString("abc");
    FMutableString* m = FMutableString::mutableString();
    m->appendCString("abc");
    struct Case {
        const char* what;
        FObject* other;
        bool equal;
    } cases[] = {
        {"a mutable string with the same bytes", m, true},
        {"another string with the same bytes", FString::stringWithCString("abc"), true},
        {"a string with other bytes", FString::stringWithCString("abd"), false},
        {"a data buffer with the same bytes", FData::dataWithBytes("abc", 3), false},
        {"null", nullptr, false},
    };
    // The same bytes are not enough: the FData row holds "abc" too and is still unequal.
    for (const Case& c : cases) EXPECT_EQ(s->isEqual(c.other), c.equal) << c.what;
    // Asked the other way round, because equality must hold in both directions between the plain
    // and the mutable class.
    EXPECT_TRUE(m->isEqual(s));
}

TEST_F(FStringTest, CStringIsATerminatedAutoreleasedCopy) {
    FString* s = FString::stringWithBytes("ab\0c", 4);
    uint32_t before = currentPool->entryCount();
    const char* c = s->cString();
    // Each call leaves one more entry in the pool, so calling cString() in a long loop uses memory
    // until the next drain.
    EXPECT_EQ(currentPool->entryCount(), before + 1);
    // Reads 5 bytes, the 4 of the string and the terminator; without the explicit count the
    // comparison would end at "ab".
    EXPECT_EQ(std::string(c, 5), std::string("ab\0c\0", 5));
    EXPECT_NE(c, s->bytes());
    // The static form accepts null and gives printable text, which keeps a null string distinct
    // from an empty one in messages.
    EXPECT_STREQ(FString::cString(nullptr), "<null>");
    EXPECT_STREQ(FString::cString(FString::string()), "");
}

TEST_F(FStringTest, DescriptionIsANewPlainStringWithTheSameBytes) {
    FMutableString* m = FMutableString::mutableString();
    m->appendCString("text");
    FString* d = m->description();
    EXPECT_NE(d, m);
    EXPECT_EQ(text(d), "text");
    EXPECT_STREQ(d->className()->cString(), "FString");
}

// A miss, an empty pattern and a null pattern all give location 0 and length 0, so a caller must
// test the length, never the location, to learn whether something was found.
TEST_F(FStringTest, RangeOfCString) {
    struct Case {
        std::string haystack;
        const char* pattern;
        uint32_t location;
        uint32_t length;
    } cases[] = {
        {"key=value", "=", 3, 1},
        {"abc", "x", 0, 0},
        {"abc", "ab", 0, 2}, // found at the very start: the length tells it apart
        {"abcabc", "c", 2, 1},
        {"abc", "", 0, 0},
        {"abc", nullptr, 0, 0},
        {"ab", "abc", 0, 0},
        {std::string("a\0b=", 4), "=", 0, 0}, // the search stops at the first NUL
    };
    for (const Case& c : cases) {
        FRange r = bytes(c.haystack)->rangeOfCString(c.pattern);
        EXPECT_EQ(r.location, c.location) << c.haystack << " / " << (c.pattern ? c.pattern : "null");
        EXPECT_EQ(r.length, c.length) << c.haystack << " / " << (c.pattern ? c.pattern : "null");
    }
    FRange r = FString::stringWithCString("key=value")->rangeOfString(FString::stringWithCString("val"));
    EXPECT_EQ(r.location, 4u);
    EXPECT_EQ(r.length, 3u);
    r = FString::stringWithCString("abc")->rangeOfString(nullptr);
    EXPECT_EQ(r.location, 0u);
    EXPECT_EQ(r.length, 0u);
}

TEST_F(FStringTest, LowercaseAndTrimming) {
    // The count of 8 includes the NUL and the Q behind it: lowercasing works on the whole length
    // and does not end at a NUL, as searching and appending do.
    FString* mixed = bytes(std::string("AbC-Z\xc4\0Q", 8));
    EXPECT_EQ(text(mixed->lowercaseString()), std::string("abc-z\xc4\0q", 8)); // POSIX locale: ASCII only

    struct Case {
        std::string input;
        char character;
        std::string leading;
        std::string trailing;
    } cases[] = {
        {"\"quoted\"", '"', "quoted\"", "\"quoted"},
        {"\"\"\"", '"', "", ""},
        {"", '"', "", ""},
        {"abc", '"', "abc", "abc"},
        {"  a b  ", ' ', "a b  ", "  a b"},
    };
    // Trimming takes the whole run of the character at one end, so three quotes leave nothing,
    // while the blank inside "  a b  " stays.
    for (const Case& c : cases) {
        EXPECT_EQ(text(bytes(c.input)->stringByTrimmingLeading(c.character)), c.leading) << c.input;
        EXPECT_EQ(text(bytes(c.input)->stringByTrimmingTrailing(c.character)), c.trailing) << c.input;
    }
}

TEST_F(FStringTest, FormatFitsUpTo8192Characters) {
    std::string fits(8192, 'x');
    FString* s = FString::stringWithFormat("%s", fits.c_str());
    // An ASSERT, because the next line would dereference a null result.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length(), 8192u);
    std::string tooLong(8193, 'x');
    FString* none = FString::stringWithFormat("%s", tooLong.c_str());
    // One character too many gives null, not a shortened string, so callers with long arguments
    // have to expect null.
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(FString::cString(none), "<null>"); // how callers print it
}

TEST_F(FStringTest, AppendingStopsAtTheFirstNul) {
    FMutableString* m = FMutableString::mutableString();
    m->appendCString("ab");
    m->appendCString(nullptr);
    m->appendString(nullptr);
    m->appendString(FString::stringWithBytes("c\0d", 3));
    m->appendCString("");
    m->appendString(FString::stringWithCString("ef"));
    // The length shows that neither the NUL nor the "d" was stored: "ab", "c" and "ef" make 5
    // bytes. Null and empty arguments add nothing.
    EXPECT_EQ(text(m), "abcef");
}

TEST_F(FStringTest, Utilities) {
    char buffer[8];
    // Only 7 characters and the terminator fit in the 8 bytes. A result not below the buffer size,
    // here 10, tells the caller that the text was cut.
    EXPECT_EQ(formatToBuffer(buffer, sizeof(buffer), "%s", "0123456789"), 10); // would-be length
    EXPECT_STREQ(buffer, "0123456");

    // The copy belongs to the caller and is given back with free(), also when the source was null.
    char* copy = copyCString("abc");
    EXPECT_STREQ(copy, "abc");
    free(copy);
    copy = copyCString(nullptr);
    EXPECT_STREQ(copy, "");
    free(copy);

    TempDir dir;
    testsupport::writeFile(dir.file("plain"), "x");
    struct Case {
        FString* path;
        bool exists;
    } cases[] = {
        {FString::stringWithCString(dir.path().c_str()), true},
        {FString::stringWithCString(dir.file("plain").c_str()), false},
        {FString::stringWithCString(dir.file("missing").c_str()), false},
        {nullptr, false},
    };
    // The path of a plain file gives false: existing is not enough, it must be a directory.
    for (const Case& c : cases) EXPECT_EQ(directoryExists(c.path), c.exists) << FString::cString(c.path);

    EXPECT_EQ(openFile(dir.file("missing").c_str(), "r"), nullptr);
    FILE* file = openFile(dir.file("plain").c_str(), "r");
    ASSERT_NE(file, nullptr);
    fclose(file);
}

TEST_F(FStringTest, ResolveHostName) {
    EXPECT_EQ(resolveHostName(nullptr), nullptr);
    const char* dotted = "127.0.0.1";
    // EXPECT_EQ compares the pointers here, not the characters, so the argument itself has to come
    // back.
    EXPECT_EQ(resolveHostName(dotted), dotted); // not a name: returned unchanged
    const char* resolved = resolveHostName("localhost");
    ASSERT_NE(resolved, nullptr);
    // Depends on the machine that runs the test: its resolver must map localhost to the IPv4
    // loopback address.
    EXPECT_STREQ(resolved, "127.0.0.1");
}

} // namespace
