// Boxed integers.
#include <gtest/gtest.h>

#include <climits>

#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::drainPool;

namespace {

// Checks that a boxed integer made from an int or from text gives back the right value, and that
// equality holds only between numbers of the same value. The factories return autoreleased
// numbers, which live until the fixture drains the pool after the test.
class FNumberTest : public ::testing::Test {
protected:
    void TearDown() override { drainPool(); }
};

TEST_F(FNumberTest, HoldsTheIntegerInAllThreeForms) {
    for (int32_t value : {0, 1, -1, 100, INT32_MAX, INT32_MIN}) {
        FNumber* n = FNumber::numberWithInt(value);
        EXPECT_EQ(n->intValue(), value);
        // The expected value gets the same cast, because a float cannot hold INT32_MAX exactly:
        // 2147483647 becomes 2147483648.
        EXPECT_EQ(n->floatValue(), (float)value);
        EXPECT_EQ(n->doubleValue(), (double)value);
        EXPECT_EQ(std::string(n->description()->cString()), std::to_string(value));
        // The factory has already handed its one ownership to the pool, so a caller who keeps the
        // number must retain it.
        EXPECT_EQ(n->autoreleaseCount(), 1);
    }
    EXPECT_STREQ(FNumber::numberWithInt(1)->className()->cString(), "FNumber");
}

TEST_F(FNumberTest, NumberWithStringReadsTheLeadingInteger) {
    struct Case {
        FString* text;
        int32_t value;
    } cases[] = {
        {FString::stringWithCString("42"), 42},
        {FString::stringWithCString("  -7x"), -7},
        {FString::stringWithCString("12abc"), 12},
        {FString::stringWithCString("abc"), 0},
        {FString::stringWithCString(""), 0},
        {nullptr, 0},
    };
    // For "  -7x" the blanks are skipped, the sign is read and the x ends the number; text without
    // leading digits, or null, gives 0.
    for (const Case& c : cases) EXPECT_EQ(FNumber::numberWithString(c.text)->intValue(), c.value) << FString::cString(c.text);
}

TEST_F(FNumberTest, EqualityComparesTheStoredForms) {
    FNumber* five = FNumber::numberWithInt(5);
    struct Case {
        const char* what;
        FObject* other;
        bool equal;
    } cases[] = {
        {"itself", five, true},
        {"another number made from the same integer", FNumber::numberWithInt(5), true},
        {"a number from the same text", FNumber::numberWithString(FString::stringWithCString("5")), true},
        {"another integer", FNumber::numberWithInt(6), false},
        {"a string with the same printed form", FString::stringWithCString("5"), false},
        {"null", nullptr, false},
    };
    // The string "5" prints like the number but is of another class, so equal text alone is not
    // enough.
    for (const Case& c : cases) EXPECT_EQ(five->isEqual(c.other), c.equal) << c.what;
}

} // namespace
