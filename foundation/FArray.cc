/*
 * Keeps an array as raw object pointers packed in an FMutableData, with _count in step with its
 * length and one retain held per slot. Reads go through slots() and growth at the end through
 * appendPointer(), while insertion and single removal rebuild the storage in replaceElements(),
 * which leaves the elements' reference counts to its callers. Getters hand out borrowed pointers,
 * so an object that must outlive its place in the array needs a retain of its own.
 */
#include "foundation/FArray.h"

#include <cstdarg>

#include "foundation/FData.h"
#include "foundation/FString.h"

FArray::FArray() : _elements(new FMutableData()), _count(0) {}

FArray::FArray(FArray* other) : FArray() {
    if (!other) return;
    for (uint32_t i = 0; i < other->_count; i++) appendPointer(other->objectAtIndex(i));
}

FArray::~FArray() {
    for (uint32_t i = 0; i < _count; i++) slots()[i]->release();
    _count = 0;
    FClear(_elements);
}

FArray* FArray::array() {
    FArray* a = new FArray();
    a->autorelease();
    return a;
}

FArray* FArray::arrayWithArray(FArray* other) {
    FArray* a = new FArray(other);
    a->autorelease();
    return a;
}

// The first null ends the list, so (a, null, b) gives an array of one, and a null first argument
// gives an empty one.
FArray* FArray::arrayWithObjects(FObject* first, ...) {
    FArray* a = array();
    va_list args;
    va_start(args, first);
    for (FObject* o = first; o; o = va_arg(args, FObject*)) a->appendPointer(o);
    va_end(args);
    return a;
}

FString* FArray::className() {
    return FString::stringWithCString("FArray");
}

FString* FArray::description() {
    FMutableString* text = FMutableString::mutableString();
    text->appendCString("(");
    for (uint32_t i = 0; i < _count; i++) {
        if (i) text->appendCString(",");
        text->appendString(slots()[i]->description());
    }
    text->appendCString(")");
    return text;
}

// The pointer goes stale once the storage grows or is replaced, so fetch it anew after a change.
FObject** FArray::slots() const {
    return reinterpret_cast<FObject**>(_elements->bytes());
}

void FArray::appendPointer(FObject* object) {
    if (!object) return;
    object->retain();
    _elements->appendBytes(&object, sizeof(object));
    _count++;
}

FObject* FArray::objectAtIndex(uint32_t index) const {
    return index < _count ? slots()[index] : nullptr;
}

FObject* FArray::firstObject() const {
    return objectAtIndex(0);
}

FObject* FArray::lastObject() const {
    return _count ? slots()[_count - 1] : nullptr;
}

int32_t FArray::indexOfObject(FObject* object) {
    if (!object) return -1;
    for (uint32_t i = 0; i < _count; i++) {
        FObject* element = slots()[i];
        // Identity is tried first; otherwise the element's own isEqual() decides, not the
        // argument's.
        if (element == object || element->isEqual(object)) return (int32_t)i;
    }
    return -1;
}

FMutableArray::FMutableArray() : FArray() {}
FMutableArray::FMutableArray(FArray* other) : FArray(other) {}

FMutableArray* FMutableArray::mutableArray() {
    FMutableArray* a = new FMutableArray();
    a->autorelease();
    return a;
}

FMutableArray* FMutableArray::mutableArrayWithArray(FArray* other) {
    FMutableArray* a = new FMutableArray(other);
    a->autorelease();
    return a;
}

FString* FMutableArray::className() {
    return FString::stringWithCString("FMutableArray");
}

void FMutableArray::addObject(FObject* object) {
    appendPointer(object);
}

void FMutableArray::addObjectsFromArray(FArray* other) {
    if (!other) return;
    for (uint32_t i = 0; i < other->count(); i++) addObject(other->objectAtIndex(i));
}

// Builds a new element list from the slots before `cut`, the inserted pointer (if any) and
// the slots from `resume` on, then replaces the old storage.
void FMutableArray::replaceElements(uint32_t cut, FObject* inserted, uint32_t resume) {
    FMutableData* storage = new FMutableData();
    // Room for one extra slot covers insertion. With four elements, inserting at 1 (cut 1, resume
    // 1) copies 1 + 1 + 3 slots, and removing at 1 (cut 1, resume 2) copies 1 + 2.
    storage->setCapacity((uint32_t)((_count + 1) * sizeof(FObject*)));
    storage->appendBytes(slots(), (uint32_t)(cut * sizeof(FObject*)));
    if (inserted) storage->appendBytes(&inserted, sizeof(inserted));
    storage->appendBytes(slots() + resume, (uint32_t)((_count - resume) * sizeof(FObject*)));
    // The old storage can go only now, since both slots() calls above read from it.
    _elements->release();
    _elements = storage; // owned: the creation reference
    _count = storage->length() / sizeof(FObject*);
}

void FMutableArray::insertObjectAtIndex(uint32_t index, FObject* object) {
    // An index equal to _count is allowed and adds at the end.
    if (!object || index > _count) return;
    object->retain();
    replaceElements(index, object, index);
}

void FMutableArray::removeObjectAtIndex(uint32_t index) {
    if (index >= _count) return;
    FObject* removed = slots()[index];
    replaceElements(index, nullptr, index + 1);
    // Released last, so that a destructor run by it finds the array already without the element.
    removed->release();
}

void FMutableArray::removeObject(FObject* object) {
    int32_t index = indexOfObject(object);
    if (index != -1) removeObjectAtIndex((uint32_t)index);
}

void FMutableArray::removeAllObjects() {
    // Detach the list first: releasing an element may run code that looks at this array.
    FMutableData* old = _elements;
    uint32_t n = _count;
    _elements = new FMutableData();
    _count = 0;
    FObject** objects = reinterpret_cast<FObject**>(old->bytes());
    for (uint32_t i = 0; i < n; i++) objects[i]->release();
    old->release();
}

void FMutableArray::setArray(FArray* other) {
    if (!other || other == this) return;
    // This also covers an array that lives only through one of our elements: emptying ours could
    // destroy it, while the copy keeps its objects retained.
    FMutableArray* copy = new FMutableArray(other); // holds the elements while we let ours go
    removeAllObjects();
    for (uint32_t i = 0; i < copy->count(); i++) appendPointer(copy->objectAtIndex(i));
    copy->release();
}
