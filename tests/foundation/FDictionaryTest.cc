// Dictionaries: string keys in insertion order, replacement in place, the printed form.
#include <gtest/gtest.h>

#include <string>

#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FList.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::drainPool;

namespace {

// Checks the dictionary through its public calls: a test fills one with autoreleased numbers or
// strings, then compares its printed text, its key list or a retain count with the expected value.
// Keys and text values come from str, printed turns a result into text, and several tests start
// from the three entries that abc builds. Factory results belong to the autorelease pool, which
// the fixture drains after each test, so no such pointer may be kept from one test to the next.
FString* str(const char* s) {
    return FString::stringWithCString(s);
}

// The text is copied into a std::string, so the result outlives a drain and compares by content,
// not by address.
std::string printed(FObject* o) {
    return FString::cString(o->description());
}

// a -> 1, b -> 2, c -> 3 (FNumbers) in a new autoreleased dictionary.
FMutableDictionary* abc() {
    FMutableDictionary* d = FDictionary::mutableDictionary();
    d->setObjectForKey(FNumber::numberWithInt(1), str("a"));
    d->setObjectForKey(FNumber::numberWithInt(2), str("b"));
    d->setObjectForKey(FNumber::numberWithInt(3), str("c"));
    return d;
}

class FDictionaryTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so leftovers of one test do not stay in the pool
    // for the next.
    void TearDown() override { drainPool(); }
};

TEST_F(FDictionaryTest, DescriptionListsItemsInInsertionOrder) {
    FMutableDictionary* two = FDictionary::mutableDictionary();
    two->setObjectForKey(FNumber::numberWithInt(1), str("a"));
    two->setObjectForKey(FNumber::numberWithInt(2), str("b"));
    // Arguments go value first, key second, as in setObjectForKey; the nullptr ends the array's
    // own argument list.
    FMutableDictionary* nested = FDictionary::dictionaryWithObjectForKey(FArray::arrayWithObjects(str("x"), str("y"), nullptr),
                                                                        str("list"));
    nested->setObjectForKey(str("text with blanks"), str("z"));
    struct Case {
        FDictionary* dictionary;
        const char* printed;
    } cases[] = {
        {FDictionary::mutableDictionary(), ""},
        {two, "a : 1\r\nb : 2"},
        {nested, "list : (x,y)\r\nz : text with blanks"},
    };
    // Pairs are joined by CR LF with nothing after the last one, and a nested array appears in its
    // own printed form.
    for (const Case& c : cases) EXPECT_EQ(printed(c.dictionary), c.printed);
    EXPECT_STREQ(two->className()->cString(), "FMutableDictionary");
    // Made with new, so the pool does not own it and the test has to release it itself.
    FDictionary* plain = new FDictionary();
    EXPECT_STREQ(plain->className()->cString(), "FDictionary");
    plain->release();
    // An item answers FObject although its type is FDictionaryItem, so className cannot tell items
    // from plain objects.
    FDictionaryItem* item = static_cast<FDictionaryItem*>(two->items()->firstObject());
    EXPECT_STREQ(item->className()->cString(), "FObject");
}

TEST_F(FDictionaryTest, LookUpsAreExactAndCaseSensitive) {
    FMutableDictionary* d = FDictionary::mutableDictionary();
    d->setObjectForKey(str("upper"), str("Key"));
    d->setObjectForKey(str("lower"), str("key"));
    struct Case {
        const char* key;
        const char* value; // null when absent
    } cases[] = {
        {"Key", "upper"}, {"key", "lower"}, {"KEY", nullptr}, {"ke", nullptr}, {"keys", nullptr}, {"", nullptr},
    };
    // "ke" and "keys" would be found by a prefix comparison, "KEY" by one that ignores case; both
    // look-ups must miss them alike.
    for (const Case& c : cases) {
        FObject* byString = d->objectForKey(str(c.key));
        FObject* byCString = d->objectForCStringKey(c.key);
        // Compares addresses: both look-ups must answer the very same stored object, not merely
        // equal text.
        EXPECT_EQ(byString, byCString) << c.key;
        if (c.value) {
            // Ends the test on null, because printed would call description through that pointer.
            ASSERT_NE(byString, nullptr) << c.key;
            EXPECT_EQ(printed(byString), c.value);
        } else {
            EXPECT_EQ(byString, nullptr) << c.key;
        }
    }
    EXPECT_EQ(d->objectForKey(nullptr), nullptr);
    EXPECT_EQ(printed(d->allKeys()), "(Key,key)");
}

TEST_F(FDictionaryTest, SettingAnExistingKeyReplacesInPlace) {
    FMutableDictionary* d = abc();
    FNumber* old = static_cast<FNumber*>(d->objectForCStringKey("b"));
    // Without this retain the number could be destroyed once the dictionary lets go of it, and its
    // count could not be read below.
    old->retain();
    FString* replacement = new FString("two");
    d->setObjectForKey(replacement, str("b"));
    EXPECT_EQ(printed(d->allKeys()), "(a,b,c)");
    EXPECT_EQ(printed(d), "a : 1\r\nb : two\r\nc : 3");
    EXPECT_EQ(replacement->retainCount(), 2); // the creator and the dictionary
    // The old number counts 1 from its factory, 2 with the dictionary and 3 with our retain; the
    // replacement and the drain leave 1. The drain also destroys d, which is autoreleased itself,
    // so d must not be used after this line.
    drainPool();
    EXPECT_EQ(old->retainCount(), 1); // released by the dictionary: only our retain is left
    old->release();
    replacement->release();
}

TEST_F(FDictionaryTest, NullObjectsAndKeysAreNotStored) {
    FMutableDictionary* d = abc();
    // A null value for a key that exists leaves the old value; it does not act as a removal.
    d->setObjectForKey(nullptr, str("a"));
    d->setObjectForKey(str("x"), nullptr);
    d->setObjectForCStringKey(nullptr, "z");
    d->removeObjectForKey(nullptr);
    d->removeObjectForKey(str("absent"));
    d->addEntriesFromDictionary(nullptr);
    EXPECT_EQ(printed(d), "a : 1\r\nb : 2\r\nc : 3");
}

TEST_F(FDictionaryTest, KeysAreCopiedAndCutAtTheirFirstNul) {
    FMutableDictionary* d = FDictionary::mutableDictionary();
    FMutableString* key = FMutableString::mutableString();
    key->appendCString("name");
    d->setObjectForKey(str("v"), key);
    // Changes the caller's string after it served as a key; the stored key must still read "name".
    key->appendCString("changed");
    EXPECT_EQ(printed(d->allKeys()), "(name)");
    EXPECT_NE(d->allKeys()->objectAtIndex(0), key);
    // The dictionary took no ownership of the caller's key, so only the factory's count remains.
    EXPECT_EQ(key->retainCount(), 1);

    // Four bytes are a, b, NUL and c. The stored key keeps the first two, so its length is 2 and a
    // C string can find it.
    d->setObjectForKey(str("w"), FString::stringWithBytes("ab\0c", 4));
    EXPECT_NE(d->objectForCStringKey("ab"), nullptr);
    EXPECT_EQ(static_cast<FString*>(d->allKeys()->lastObject())->length(), 2u);
}

TEST_F(FDictionaryTest, RemovingAKeyRemovesItsItem) {
    struct Case {
        const char* key;
        const char* printed;
    } cases[] = {
        {"a", "b : 2\r\nc : 3"},
        {"b", "a : 1\r\nc : 3"},
        {"c", "a : 1\r\nb : 2"},
        {"B", "a : 1\r\nb : 2\r\nc : 3"},
    };
    for (const Case& c : cases) {
        // A new dictionary for each row, so that removals do not add up.
        FMutableDictionary* d = abc();
        d->removeObjectForKey(str(c.key));
        EXPECT_EQ(printed(d), c.printed) << c.key;
    }
    // The key may be the removed item's own: the walk goes on safely with the next items.
    FMutableDictionary* d = abc();
    FDictionaryItem* first = static_cast<FDictionaryItem*>(d->items()->firstObject());
    d->removeObjectForKey(first->key());
    EXPECT_EQ(printed(d), "b : 2\r\nc : 3");
    EXPECT_FALSE(d->isEmpty());
    d->removeObjectForKey(str("b"));
    d->removeObjectForKey(str("c"));
    EXPECT_TRUE(d->isEmpty());
    EXPECT_EQ(printed(d), "");
}

TEST_F(FDictionaryTest, CopiesAndMerges) {
    FMutableDictionary* source = abc();
    FMutableDictionary* copy = FDictionary::dictionaryWithDictionary(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    EXPECT_EQ(printed(copy), "a : 1\r\nb : 2\r\nc : 3");
    EXPECT_EQ(copy->objectForCStringKey("a"), source->objectForCStringKey("a")); // values are shared
    EXPECT_EQ(FDictionary::dictionaryWithDictionary(nullptr), nullptr);

    FMutableDictionary* target = FDictionary::dictionaryWithObjectForKey(str("old"), str("b"));
    target->setObjectForKey(str("z"), str("z"));
    // Key b exists and keeps its first place with the new value 2, while a and c are appended
    // after z in source order.
    target->addEntriesFromDictionary(source);
    EXPECT_EQ(printed(target), "b : 2\r\nz : z\r\na : 1\r\nc : 3");
    // Merging a dictionary into itself finds each key present, so nothing is appended and the
    // order stays.
    target->addEntriesFromDictionary(target);
    EXPECT_EQ(printed(target), "b : 2\r\nz : z\r\na : 1\r\nc : 3");
}

TEST_F(FDictionaryTest, DestructionReleasesKeysAndValues) {
    FMutableDictionary* d = new FMutableDictionary();
    FString* value = new FString("v");
    d->setObjectForKey(value, str("k"));
    d->setObjectForKey(value, str("k2"));
    // One count for the creator and one for each of the two entries: 1 + 2 = 3.
    EXPECT_EQ(value->retainCount(), 3);
    // The only owner lets go, so destruction happens here without a drain, and both entries must
    // give back their counts.
    d->release();
    EXPECT_EQ(value->retainCount(), 1);
    value->release();
}

} // namespace
