// String-keyed collections in insertion order: the configuration, notification data.
#pragma once

#include "foundation/FObject.h"

class FList;
class FMutableArray;
class FMutableDictionary;

// One key and its value, both retained.
class FDictionaryItem : public FObject {
public:
    FDictionaryItem(FString* key, FObject* value);
    ~FDictionaryItem() override;

    FString* key() const { return _key; }     // borrowed
    FObject* value() const { return _value; } // borrowed
    void setValue(FObject* value);

private:
    FString* _key;   // retained; compared byte-wise, case-sensitive
    FObject* _value; // retained
};

// A dictionary; keys occur once, look-ups are linear walks.
class FDictionary : public FObject {
public:
    FDictionary();
    ~FDictionary() override;

    static FMutableDictionary* mutableDictionary();                                 // autoreleased
    static FMutableDictionary* dictionaryWithObjectForKey(FObject* object, FString* key); // autoreleased
    static FMutableDictionary* dictionaryWithDictionary(FDictionary* other);       // autoreleased; null for null

    FString* className() override;
    FString* description() override; // "key : value" items joined by "\r\n"

    FObject* objectForKey(FString* key);           // borrowed; null when absent
    FObject* objectForCStringKey(const char* key); // borrowed; null when absent
    FMutableArray* allKeys();                      // autoreleased, insertion order
    bool isEmpty();
    FList* items() const { return _items; }        // borrowed list of FDictionaryItem

protected:
    FDictionaryItem* itemForKey(FString* key);

    FList* _items; // FDictionaryItem records in insertion order; owned
};

// A dictionary that can be changed.
class FMutableDictionary : public FDictionary {
public:
    FString* className() override;

    void setObjectForKey(FObject* object, FString* key);
    void setObjectForCStringKey(FObject* object, const char* key);
    void removeObjectForKey(FString* key);
    void addEntriesFromDictionary(FDictionary* other);
};
