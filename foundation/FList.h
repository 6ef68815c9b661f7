// A doubly linked list of retained objects: observers, registrations, pending frames.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

// One list item; owns one reference to its object.
class FListItem : public FObject {
public:
    explicit FListItem(FObject* object);
    ~FListItem() override;

    FObject* object() const { return _object; } // borrowed
    FListItem* next() const { return _next; }
    FListItem* previous() const { return _previous; }

private:
    friend class FList;
    FObject* _object;     // retained
    FListItem* _previous; // neighbour, not retained
    FListItem* _next;     // neighbour, not retained
};

// Walk: cursor = firstItem(); while (cursor) { item = cursor; obj = nextObject(&cursor); ... }
// Removing the current item during such a walk is safe; removing any other is not.
class FList : public FObject {
public:
    FList();
    ~FList() override;

    FString* className() override;
    FString* description() override;

    void append(FObject* object); // retains; nothing for null
    int32_t count() const { return _count; }
    FListItem* firstItem() const { return _first; }
    FObject* nextObject(FListItem** cursor); // borrowed; advances the cursor
    FObject* firstObject() const;
    FObject* lastObject() const;
    void removeItem(FListItem* item); // releases the item and with it its object
    void removeAll();

private:
    int32_t _count;    // number of items
    FListItem* _first; // null when empty
    FListItem* _last;  // null when empty
};
