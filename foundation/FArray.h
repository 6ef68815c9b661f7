// Ordered, indexed collections of retained objects.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FMutableData;

// An array; its elements are retained and never null.
class FArray : public FObject {
public:
    FArray();
    explicit FArray(FArray* other);
    ~FArray() override;

    // Factories: autoreleased.
    static FArray* array();
    static FArray* arrayWithArray(FArray* other);
    static FArray* arrayWithObjects(FObject* first, ...); // ended by null

    FString* className() override;
    FString* description() override; // "(a,b,c)"

    uint32_t count() const { return _count; }
    FObject* objectAtIndex(uint32_t index) const; // borrowed; null beyond the end
    FObject* firstObject() const;
    FObject* lastObject() const;
    int32_t indexOfObject(FObject* object); // same object or isEqual; -1 when absent

protected:
    FObject** slots() const; // the element pointers in index order
    void appendPointer(FObject* object);

    FMutableData* _elements; // native object pointers, one after the other; owned
    uint32_t _count;         // number of elements
};

// An array that can be changed.
class FMutableArray : public FArray {
public:
    FMutableArray();
    explicit FMutableArray(FArray* other);

    static FMutableArray* mutableArray();                       // autoreleased
    static FMutableArray* mutableArrayWithArray(FArray* other); // autoreleased

    FString* className() override;

    void addObject(FObject* object); // retains; nothing for null
    void addObjectsFromArray(FArray* other);
    void insertObjectAtIndex(uint32_t index, FObject* object);
    void removeObjectAtIndex(uint32_t index);
    void removeObject(FObject* object); // the first match only
    void removeAllObjects();
    void setArray(FArray* other);

private:
    void replaceElements(uint32_t cut, FObject* inserted, uint32_t resume);
};
