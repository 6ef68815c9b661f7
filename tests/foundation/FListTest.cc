// Doubly linked lists: retained objects, the walk that may remove its current item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/FList.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::drainPool;

namespace {

// Walks the list forwards and backwards; both must agree.
std::string forwards(FList* list) {
    std::string text;
    // The cast is unchecked, so this helper suits only lists that hold FString objects.
    for (FListItem* item = list->firstItem(); item; item = item->next()) text += FString::cString(static_cast<FString*>(item->object()));
    return text;
}

std::string backwards(FList* list) {
    std::string text;
    // Null for an empty list; both loops are then skipped and the text stays empty.
    FListItem* last = list->firstItem();
    while (last && last->next()) last = last->next();
    // Follows the previous links and puts each text in front, so "abc" grows as c, bc, abc. A
    // wrong back link thus shows up here although forwards still passes.
    for (FListItem* item = last; item; item = item->previous())
        text.insert(0, FString::cString(static_cast<FString*>(item->object())));
    return text;
}

// A new autoreleased list of one-letter strings.
FList* listOf(const char* letters) {
    FList* list = new FList();
    list->autorelease();
    // The length 1 is needed because p points into a longer string, and the terminator comes only
    // after the last letter.
    for (const char* p = letters; *p; p++) list->append(FString::stringWithBytes(p, 1));
    return list;
}

class FListTest : public ::testing::Test {
protected:
    void TearDown() override { drainPool(); }
};

TEST_F(FListTest, AppendCountAndEnds) {
    FList* list = listOf("abc");
    // A null object adds no item, so the count below stays 3.
    list->append(nullptr);
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(forwards(list), "abc");
    EXPECT_EQ(backwards(list), "abc");
    EXPECT_STREQ(FString::cString(static_cast<FString*>(list->firstObject())), "a");
    EXPECT_STREQ(FString::cString(static_cast<FString*>(list->lastObject())), "c");
    EXPECT_STREQ(list->className()->cString(), "FList");
    EXPECT_STREQ(list->firstItem()->className()->cString(), "FObject");

    FList* empty = listOf("");
    EXPECT_EQ(empty->count(), 0);
    EXPECT_EQ(empty->firstItem(), nullptr);
    EXPECT_EQ(empty->firstObject(), nullptr);
    EXPECT_EQ(empty->lastObject(), nullptr);
    FListItem* cursor = nullptr;
    // A cursor that is already null is accepted and answers null, so a walk can end on the cursor
    // alone.
    EXPECT_EQ(empty->nextObject(&cursor), nullptr);
}

TEST_F(FListTest, DescriptionSeparatesObjectsWithCommaAndLineFeed) {
    struct Case {
        const char* letters;
        const char* printed;
    } cases[] = {{"", ""}, {"a", "a"}, {"abc", "a,\nb,\nc"}};
    for (const Case& c : cases) EXPECT_STREQ(FString::cString(listOf(c.letters)->description()), c.printed);
}

TEST_F(FListTest, RemoveItemRelinksTheNeighbours) {
    struct Case {
        int index; // of the removed item
        const char* left;
    } cases[] = {{0, "bcd"}, {1, "acd"}, {3, "abc"}};
    // The rows take the first, an inner and the last item, since each case changes different links
    // or ends of the list.
    for (const Case& c : cases) {
        FList* list = listOf("abcd");
        FListItem* item = list->firstItem();
        for (int i = 0; i < c.index; i++) item = item->next();
        list->removeItem(item);
        EXPECT_EQ(list->count(), 3);
        EXPECT_EQ(forwards(list), c.left);
        EXPECT_EQ(backwards(list), c.left);
    }
    FList* one = listOf("a");
    // The only item is first and last at once, so both ends must become null.
    one->removeItem(one->firstItem());
    EXPECT_EQ(one->count(), 0);
    EXPECT_EQ(one->firstItem(), nullptr);
    EXPECT_EQ(one->lastObject(), nullptr);
}

TEST_F(FListTest, WalkMayRemoveItsCurrentItem) {
    FList* list = listOf("abcdef");
    std::string visited;
    bool drop = true;
    FListItem* cursor = list->firstItem();
    while (cursor) {
        // Kept because nextObject moves the cursor on to the following item. Removing current
        // afterwards cannot harm the walk, whereas removing it first would leave the cursor on a
        // removed item.
        FListItem* current = cursor;
        FString* object = static_cast<FString*>(list->nextObject(&cursor));
        visited += FString::cString(object);
        if (drop) list->removeItem(current);
        // Every second item is dropped, beginning with the first: a, c and e go, b, d and f stay.
        drop = !drop;
    }
    EXPECT_EQ(visited, "abcdef"); // every item once
    EXPECT_EQ(forwards(list), "bdf");
    EXPECT_EQ(backwards(list), "bdf");
    EXPECT_EQ(list->count(), 3);
}

TEST_F(FListTest, ItemsOwnTheirObjects) {
    FList* list = new FList();
    FString* x = new FString("x");
    list->append(x);
    // The same object may be in the list twice; each item retains it, so the count is 1 + 2 = 3.
    list->append(x);
    EXPECT_EQ(x->retainCount(), 3);
    list->removeItem(list->firstItem());
    EXPECT_EQ(x->retainCount(), 2);
    list->append(x);
    // Two items are left at this point, so the count falls from 3 to 1. The list itself stays
    // usable, as the next append shows.
    list->removeAll();
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(x->retainCount(), 1);
    list->append(x);
    list->release(); // destruction removes every item
    EXPECT_EQ(x->retainCount(), 1);
    x->release();
}

} // namespace
