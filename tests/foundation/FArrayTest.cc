// Arrays: retained elements, index edges, equality look-ups and the printed form.
#include <gtest/gtest.h>

#include <string>

#include "foundation/FArray.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::drainPool;

namespace {

// The string comes back autoreleased, so a test must not release it. It lives until the next
// drainPool() unless an array has retained it by then.
FString* str(const char* s) {
    return FString::stringWithCString(s);
}

// The text is copied into a std::string, so comparisons go by content and the result stays usable
// after the pool is drained.
std::string printed(FObject* o) {
    return FString::cString(o->description());
}

// "a", "b", "c" in a new autoreleased mutable array.
FMutableArray* abc() {
    FMutableArray* a = FMutableArray::mutableArray();
    a->addObject(str("a"));
    a->addObject(str("b"));
    a->addObject(str("c"));
    return a;
}

class FArrayTest : public ::testing::Test {
protected:
    // Factory-made arrays and strings are left to the pool, so the drain after each test ends
    // them. Objects made with new are not covered: the test that creates one must release it.
    void TearDown() override { drainPool(); }
};

TEST_F(FArrayTest, FactoriesAndClassNames) {
    FArray* empty = FArray::array();
    FMutableArray* mutableEmpty = FMutableArray::mutableArray();
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_EQ(mutableEmpty->count(), 0u);
    EXPECT_STREQ(empty->className()->cString(), "FArray");
    EXPECT_STREQ(mutableEmpty->className()->cString(), "FMutableArray");
    // One pending autorelease: the factory has handed its own reference to the pool, and a release
    // by the caller would be one too many.
    EXPECT_EQ(empty->autoreleaseCount(), 1);

    FString* a = str("a");
    FString* b = str("b");
    // The trailing nullptr ends the list and is not stored, as the two printed elements show.
    FArray* listed = FArray::arrayWithObjects(a, b, nullptr);
    EXPECT_EQ(printed(listed), "(a,b)");
    // One reference is the factory's, still pending in the pool, and the other is the array's.
    EXPECT_EQ(a->retainCount(), 2);

    FArray* copy = FArray::arrayWithArray(listed);
    FMutableArray* mutableCopy = FMutableArray::mutableArrayWithArray(listed);
    EXPECT_EQ(printed(copy), "(a,b)");
    EXPECT_EQ(printed(mutableCopy), "(a,b)");
    EXPECT_STREQ(mutableCopy->className()->cString(), "FMutableArray");
    EXPECT_EQ(a->retainCount(), 4); // each copy retains every element again
    // A null source yields an empty array, not a null pointer, so count() can be called on the
    // result directly.
    EXPECT_EQ(FArray::arrayWithArray(nullptr)->count(), 0u);
    EXPECT_EQ(FMutableArray::mutableArrayWithArray(nullptr)->count(), 0u);
}

TEST_F(FArrayTest, DescriptionJoinsElementsWithoutBlanks) {
    FMutableArray* numbers = FMutableArray::mutableArray();
    numbers->addObject(FNumber::numberWithInt(1));
    numbers->addObject(FNumber::numberWithInt(-22));
    FMutableArray* nested = FMutableArray::mutableArray();
    // An array inside an array prints through its own description, brackets included. The blank in
    // "d e" belongs to the string: elements are printed without quotes, and only commas separate
    // them.
    nested->addObject(abc());
    nested->addObject(str("d e"));
    nested->addObject(FArray::array());
    struct Case {
        FArray* array;
        const char* printed;
    } cases[] = {
        {FArray::array(), "()"},
        {abc(), "(a,b,c)"},
        {numbers, "(1,-22)"},
        {nested, "((a,b,c),d e,())"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.array), c.printed);
    EXPECT_STREQ(abc()->description()->className()->cString(), "FMutableString");
}

TEST_F(FArrayTest, IndexedAccessStopsAtTheEnd) {
    FMutableArray* a = abc();
    // The cast is unchecked and holds only because abc() stores nothing but strings.
    EXPECT_STREQ(FString::cString(static_cast<FString*>(a->objectAtIndex(2))), "c");
    EXPECT_EQ(a->objectAtIndex(3), nullptr); // index == count
    // The largest 32-bit index, which is also what -1 turns into as uint32_t. A bounds check that
    // computed index + 1 would wrap to 0 here and let it pass.
    EXPECT_EQ(a->objectAtIndex(0xffffffffu), nullptr);
    EXPECT_STREQ(FString::cString(static_cast<FString*>(a->firstObject())), "a");
    EXPECT_STREQ(FString::cString(static_cast<FString*>(a->lastObject())), "c");
    FArray* empty = FArray::array();
    // With a count of 0, count - 1 wraps to 0xffffffff in unsigned arithmetic, so the last element
    // of an empty array is an edge of its own.
    EXPECT_EQ(empty->firstObject(), nullptr);
    EXPECT_EQ(empty->lastObject(), nullptr);
    EXPECT_EQ(empty->objectAtIndex(0), nullptr);
}

TEST_F(FArrayTest, KeepsWholeNativePointers) {
    // Heap objects live above 4 GiB here; a 32-bit slot would cut their addresses.
    FMutableArray* a = FMutableArray::mutableArray();
    FObject* objects[5];
    // The loop variable is a reference to the slot, so each new object is stored in objects and
    // can be compared and released below.
    for (FObject*& o : objects) {
        o = new FObject();
        // Guards the premise of the test: with addresses that fit in 32 bits, a shortened slot
        // would go unnoticed.
        EXPECT_GT(reinterpret_cast<uintptr_t>(o), (uintptr_t)0xffffffffu);
        a->addObject(o);
    }
    // Removal closes the gap (0,2,3,4) and insertion at 0 shifts everything up (1,0,2,3,4), so
    // both directions of moving slots are covered. Object 1 survives in between because the test
    // still holds its creator's reference.
    a->removeObjectAtIndex(1);
    a->insertObjectAtIndex(0, objects[1]);
    FObject* expected[] = {objects[1], objects[0], objects[2], objects[3], objects[4]};
    ASSERT_EQ(a->count(), 5u);
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(a->objectAtIndex(i), expected[i]) << i;
    // Gives up the creator's references only; the array keeps the objects alive until the pool is
    // drained.
    for (FObject* o : objects) o->release();
}

TEST_F(FArrayTest, IndexOfObjectUsesIdentityOrEquality) {
    FMutableArray* a = abc();
    a->addObject(str("b"));
    FObject* c = a->objectAtIndex(2);
    // An index of -1 means not found, which is why the result is signed while positions passed to
    // the array are unsigned.
    struct Case {
        const char* what;
        FObject* object;
        int32_t index;
    } cases[] = {
        {"the very element", c, 2},
        {"another string with the same bytes", str("c"), 2},
        {"the first of two equal elements", str("b"), 1},
        {"a mutable string with the same bytes", FMutableString::mutableString(), -1},
        {"absent", str("z"), -1},
        {"null", nullptr, -1},
    };
    for (const Case& k : cases) EXPECT_EQ(a->indexOfObject(k.object), k.index) << k.what;
    // Row 3 is the mutable string, which was empty during the loop and so matched nothing. With
    // "a" appended the same object equals element 0: equality looks at the current bytes, not at
    // the class. The fixed index ties this line to the order of the rows.
    static_cast<FMutableString*>(cases[3].object)->appendCString("a");
    EXPECT_EQ(a->indexOfObject(cases[3].object), 0);
    EXPECT_EQ(FArray::array()->indexOfObject(c), -1);
}

TEST_F(FArrayTest, InsertAndRemoveAtTheEdges) {
    struct Case {
        const char* what;
        // Lambdas convert to a plain function pointer only without captures, so the array and x
        // have to come in as parameters.
        void (*change)(FMutableArray* array, FObject* x);
        const char* printed;
        // For example, adding from an array that lists x twice gives 5: one for the creator, two
        // for the temporary array, two for the target. Setting from (x,y) gives 3: one each for
        // the creator, the temporary array and the target.
        int32_t xRetainCount; // the creator's reference, the array's and those of temporary arrays
    } cases[] = {
        {"insert at 0", [](FMutableArray* a, FObject* x) { a->insertObjectAtIndex(0, x); }, "(x,a,b,c)", 2},
        {"insert in the middle", [](FMutableArray* a, FObject* x) { a->insertObjectAtIndex(1, x); }, "(a,x,b,c)", 2},
        {"insert at count appends", [](FMutableArray* a, FObject* x) { a->insertObjectAtIndex(3, x); }, "(a,b,c,x)", 2},
        {"insert beyond count", [](FMutableArray* a, FObject* x) { a->insertObjectAtIndex(4, x); }, "(a,b,c)", 1},
        {"insert null", [](FMutableArray* a, FObject*) { a->insertObjectAtIndex(0, nullptr); }, "(a,b,c)", 1},
        {"add", [](FMutableArray* a, FObject* x) { a->addObject(x); }, "(a,b,c,x)", 2},
        {"add null", [](FMutableArray* a, FObject*) { a->addObject(nullptr); }, "(a,b,c)", 1},
        {"remove the first", [](FMutableArray* a, FObject*) { a->removeObjectAtIndex(0); }, "(b,c)", 1},
        {"remove the middle", [](FMutableArray* a, FObject*) { a->removeObjectAtIndex(1); }, "(a,c)", 1},
        {"remove the last", [](FMutableArray* a, FObject*) { a->removeObjectAtIndex(2); }, "(a,b)", 1},
        {"remove at count", [](FMutableArray* a, FObject*) { a->removeObjectAtIndex(3); }, "(a,b,c)", 1},
        {"remove an equal object", [](FMutableArray* a, FObject*) { a->removeObject(str("b")); }, "(a,c)", 1},
        {"remove an absent object", [](FMutableArray* a, FObject*) { a->removeObject(str("z")); }, "(a,b,c)", 1},
        {"remove null", [](FMutableArray* a, FObject*) { a->removeObject(nullptr); }, "(a,b,c)", 1},
        {"remove all", [](FMutableArray* a, FObject*) { a->removeAllObjects(); }, "()", 1},
        {"add from an array", [](FMutableArray* a, FObject* x) { a->addObjectsFromArray(FArray::arrayWithObjects(x, x, nullptr)); },
         "(a,b,c,x,x)", 5},
        {"add from null", [](FMutableArray* a, FObject*) { a->addObjectsFromArray(nullptr); }, "(a,b,c)", 1},
        {"set from an array", [](FMutableArray* a, FObject* x) { a->setArray(FArray::arrayWithObjects(x, str("y"), nullptr)); },
         "(x,y)", 3},
        {"set from null", [](FMutableArray* a, FObject*) { a->setArray(nullptr); }, "(a,b,c)", 1},
        {"set from itself", [](FMutableArray* a, FObject*) { a->setArray(a); }, "(a,b,c)", 1},
    };
    for (const Case& c : cases) {
        // A new array and a new x for each row keep the rows independent, so they can be reordered
        // or extended freely.
        FMutableArray* a = abc();
        FString* x = new FString("x");
        c.change(a, x);
        EXPECT_EQ(printed(a), c.printed) << c.what;
        // Must be read before the drain, while temporary arrays still hold their references.
        EXPECT_EQ(x->retainCount(), c.xRetainCount) << c.what;
        drainPool(); // the arrays go and release what they held
        // Only the creator's reference may remain, whatever the change did; a higher count would
        // mean that an array kept one.
        EXPECT_EQ(x->retainCount(), 1) << c.what;
        x->release();
    }
}

TEST_F(FArrayTest, ElementsAreRetainedWhileHeldAndReleasedWhenGone) {
    // Made with new and not by a factory, so that the release at the end destroys the array at
    // that very moment and not at a later drain.
    FMutableArray* a = new FMutableArray();
    FString* x = new FString("x");
    FString* y = new FString("y");
    // The steps build on each other and their order matters: (x), (x,x), (x,y,x), (y,x), (x),
    // (x,y), (). Removing x takes out just the first occurrence, which is what puts y at index 0
    // for the next step.
    struct Step {
        const char* what;
        void (*change)(FMutableArray* array, FString* x, FString* y);
        int32_t xCount;
        int32_t yCount;
    } steps[] = {
        {"add x", [](FMutableArray* a, FString* x, FString*) { a->addObject(x); }, 2, 1},
        {"add x again", [](FMutableArray* a, FString* x, FString*) { a->addObject(x); }, 3, 1},
        {"insert y", [](FMutableArray* a, FString*, FString* y) { a->insertObjectAtIndex(1, y); }, 3, 2},
        {"remove x once", [](FMutableArray* a, FString* x, FString*) { a->removeObject(x); }, 2, 2},
        {"remove at 0 (y)", [](FMutableArray* a, FString*, FString*) { a->removeObjectAtIndex(0); }, 2, 1},
        {"set to x, y", [](FMutableArray* a, FString* x, FString* y) { a->setArray(FArray::arrayWithObjects(x, y, nullptr)); },
         3, 3}, // the autoreleased source array holds one each until the drain
        {"remove all", [](FMutableArray* a, FString*, FString*) { a->removeAllObjects(); }, 2, 2},
    };
    for (const Step& s : steps) {
        s.change(a, x, y);
        EXPECT_EQ(x->retainCount(), s.xCount) << s.what;
        EXPECT_EQ(y->retainCount(), s.yCount) << s.what;
    }
    // Ends the temporary source array, which still held one reference to x and one to y. Each is
    // back at 1 before the array is filled again.
    drainPool();
    a->addObject(x);
    a->addObject(y);
    a->release(); // destruction releases every element
    EXPECT_EQ(x->retainCount(), 1);
    EXPECT_EQ(y->retainCount(), 1);
    x->release();
    y->release();
}

TEST_F(FArrayTest, RemovingTheOnlyOwnerDestroysTheElement) {
    FMutableArray* a = FMutableArray::mutableArray();
    FString* only = new FString("only");
    a->addObject(only);
    only->release(); // the array is the only owner now
    // Drops the last reference, so the string is destroyed here and the pointer must not be used
    // afterwards.
    a->removeObjectAtIndex(0);
    EXPECT_EQ(a->count(), 0u); // ASan would report a double release or a leak here
}

} // namespace
