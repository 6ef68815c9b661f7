/*
 * Keeps key and value pairs as records in a linked list, so insertion order survives and a look-up
 * is a walk from the front. The entries come in through setObjectForKey, which asks itemForKey
 * first, replaces the value of a record it finds and appends a new record otherwise; the factories
 * and addEntriesFromDictionary use the same path. Values are shared, not cloned: a dictionary made
 * from another holds the same value objects under its own copies of the keys.
 */
#include "foundation/FDictionary.h"

#include "foundation/FArray.h"
#include "foundation/FList.h"
#include "foundation/FString.h"

FDictionaryItem::FDictionaryItem(FString* key, FObject* value) : _key(FRetain(key)), _value(FRetain(value)) {}

FDictionaryItem::~FDictionaryItem() {
    FClear(_key);
    FClear(_value);
}

void FDictionaryItem::setValue(FObject* value) {
    // Setting the value already held is harmless: its count goes up before it goes down and cannot
    // touch zero in between.
    FAssign(_value, value);
}

FDictionary::FDictionary() : _items(new FList()) {}

FDictionary::~FDictionary() {
    FClear(_items);
}

FMutableDictionary* FDictionary::mutableDictionary() {
    FMutableDictionary* d = new FMutableDictionary();
    d->autorelease();
    return d;
}

FMutableDictionary* FDictionary::dictionaryWithObjectForKey(FObject* object, FString* key) {
    FMutableDictionary* d = mutableDictionary();
    // With a null object or key nothing is stored and the caller gets an empty dictionary, not
    // null.
    d->setObjectForKey(object, key);
    return d;
}

FMutableDictionary* FDictionary::dictionaryWithDictionary(FDictionary* other) {
    if (!other) return nullptr;
    FMutableDictionary* d = mutableDictionary();
    d->addEntriesFromDictionary(other);
    return d;
}

FString* FDictionary::className() {
    return FString::stringWithCString("FDictionary");
}

FString* FDictionary::description() {
    FMutableString* text = FMutableString::mutableString();
    FListItem* cursor = _items->firstItem();
    bool first = true;
    while (cursor) {
        FDictionaryItem* item = static_cast<FDictionaryItem*>(_items->nextObject(&cursor));
        if (!first) text->appendCString("\r\n");
        first = false;
        text->appendString(item->key());
        text->appendCString(" : ");
        // No null check on the value, because setObjectForKey stores no null objects.
        text->appendString(item->value()->description());
    }
    return text;
}

FDictionaryItem* FDictionary::itemForKey(FString* key) {
    if (!key) return nullptr;
    FListItem* cursor = _items->firstItem();
    while (cursor) {
        FDictionaryItem* item = static_cast<FDictionaryItem*>(_items->nextObject(&cursor));
        if (item->key()->isEqualToString(key)) return item;
    }
    return nullptr;
}

FObject* FDictionary::objectForKey(FString* key) {
    FDictionaryItem* item = itemForKey(key);
    return item ? item->value() : nullptr;
}

FObject* FDictionary::objectForCStringKey(const char* key) {
    // A null key becomes an empty FString here, so it looks up the empty key.
    return objectForKey(FString::stringWithCString(key));
}

FMutableArray* FDictionary::allKeys() {
    FMutableArray* keys = FMutableArray::mutableArray();
    FListItem* cursor = _items->firstItem();
    while (cursor) keys->addObject(static_cast<FDictionaryItem*>(_items->nextObject(&cursor))->key());
    return keys;
}

bool FDictionary::isEmpty() {
    // Builds the whole key array just to count it, so the cost grows with the number of entries.
    return allKeys()->count() == 0;
}

FString* FMutableDictionary::className() {
    return FString::stringWithCString("FMutableDictionary");
}

void FMutableDictionary::setObjectForKey(FObject* object, FString* key) {
    // A null object does not remove the key; the old value stays.
    if (!object || !key) return;
    FDictionaryItem* item = itemForKey(key);
    if (item) {
        item->setValue(object); // keeps its position
        return;
    }
    FString* copy = new FString(key->cString()); // a key is cut at its first NUL
    item = new FDictionaryItem(copy, object);
    // The key's count was 1 from new and 2 once the item retained it; this release leaves the item
    // as sole owner.
    copy->release();
    _items->append(item);
    item->release(); // the list holds it now
}

void FMutableDictionary::setObjectForCStringKey(FObject* object, const char* key) {
    setObjectForKey(object, FString::stringWithCString(key));
}

void FMutableDictionary::removeObjectForKey(FString* key) {
    if (!key) return;
    // The key may be borrowed from the very item that goes: keep it alive for the walk.
    key->retain();
    FListItem* cursor = _items->firstItem();
    while (cursor) {
        // nextObject moves the cursor on, so the item is noted first; the walk then continues from
        // its successor even if removeItem destroys it.
        FListItem* current = cursor;
        FDictionaryItem* item = static_cast<FDictionaryItem*>(_items->nextObject(&cursor));
        if (item->key()->isEqualToString(key)) _items->removeItem(current);
    }
    key->release();
}

void FMutableDictionary::addEntriesFromDictionary(FDictionary* other) {
    if (!other || other == this) return;
    FList* items = other->items();
    FListItem* cursor = items->firstItem();
    while (cursor) {
        FDictionaryItem* item = static_cast<FDictionaryItem*>(items->nextObject(&cursor));
        // Shared keys take the other's value but keep their place here: {a:1, b:2} plus {b:3, c:4}
        // gives a:1, b:3, c:4.
        setObjectForKey(item->value(), item->key());
    }
}
