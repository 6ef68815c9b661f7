/*
 * Links objects into a chain in which the list owns its items and an item owns its object, while
 * neighbour links hold no reference. Walks go through nextObject, which steps the cursor on before
 * it hands out the object, so the caller may then remove the item just visited.
 */
#include "foundation/FList.h"

#include "foundation/FString.h"

FListItem::FListItem(FObject* object) : _object(FRetain(object)), _previous(nullptr), _next(nullptr) {}

FListItem::~FListItem() {
    FClear(_object);
}

FList::FList() : _count(0), _first(nullptr), _last(nullptr) {}

FList::~FList() {
    removeAll();
}

FString* FList::className() {
    return FString::stringWithCString("FList");
}

FString* FList::description() {
    FMutableString* text = FMutableString::mutableString();
    for (FListItem* item = _first; item; item = item->_next) {
        if (item != _first) text->appendCString(",\n");
        text->appendString(item->_object->description());
    }
    return text;
}

void FList::append(FObject* object) {
    if (!object) return;
    FListItem* item = new FListItem(object); // the list owns the creation reference
    item->_previous = _last;
    // In an empty list _last is null and the new item becomes both ends.
    if (_last) _last->_next = item;
    else _first = item;
    _last = item;
    _count++;
}

FObject* FList::nextObject(FListItem** cursor) {
    if (!cursor || !*cursor) return nullptr;
    FListItem* item = *cursor;
    *cursor = item->_next;
    return item->_object;
}

FObject* FList::firstObject() const {
    return _first ? _first->_object : nullptr;
}

FObject* FList::lastObject() const {
    return _last ? _last->_object : nullptr;
}

void FList::removeItem(FListItem* item) {
    if (!item) return;
    if (item->_previous) item->_previous->_next = item->_next;
    else _first = item->_next;
    if (item->_next) item->_next->_previous = item->_previous;
    else _last = item->_previous;
    item->_previous = item->_next = nullptr;
    _count--;
    // The release comes last: it may run the object's destructor, and by then links and count are
    // consistent again.
    item->release();
}

void FList::removeAll() {
    while (_first) removeItem(_first);
}
