// Object model: counted lifetimes, the single autorelease pool, the validity marker, FVoid.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FObject.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::StderrCapture;
using testsupport::drainPool;

namespace {

const char kInvalidLine[] = "FATAL ERROR : FObject::invalidObjectHook() called\n";
const char kArpLine[] = "FATAL ERROR : FObject::arpFailureHook() called\n";

// What a static initialiser of this file saw: the pool must exist before main runs.
struct StaticInitUse {
    bool poolExisted;         // currentPool was set when this initialiser ran
    uint32_t entriesAdded;    // pool entries added by the factory call below
    FString* madeBeforeMain;  // retained here, released by the destructor
    StaticInitUse() {
        poolExisted = currentPool != nullptr;
        uint32_t before = poolExisted ? currentPool->entryCount() : 0;
        madeBeforeMain = poolExisted ? FRetain(FString::stringWithCString("made before main")) : nullptr;
        entriesAdded = poolExisted ? currentPool->entryCount() - before : 0;
    }
    ~StaticInitUse() { FRelease(madeBeforeMain); }
};
StaticInitUse staticInitUse;

// Records its destruction; may autorelease a new probe from its destructor, as a drain's
// side effect would.
std::vector<int> destroyed;

class Probe : public FObject {
public:
    explicit Probe(int id, int childId = 0) : _id(id), _childId(childId) {}
    ~Probe() override {
        destroyed.push_back(_id);
        if (_childId) (new Probe(_childId))->autorelease();
    }

private:
    int _id;      // recorded at destruction
    int _childId; // id of the probe autoreleased by the destructor; 0 for none
};

// Announces its destruction on stderr, for the exit-time drain in a child process.
class Announcer : public FObject {
public:
    Announcer(const char* text, const char* childText) : _text(text), _childText(childText) {}
    ~Announcer() override {
        fprintf(stderr, "%s\n", _text);
        if (_childText) (new Announcer(_childText, nullptr))->autorelease();
    }

private:
    const char* _text;      // printed at destruction
    const char* _childText; // text of the announcer autoreleased at destruction, or null
};

// A class whose printed form does not hold the address.
class Fixed : public FObject {
public:
    explicit Fixed(const char* text) : _text(text) {}
    FString* className() override { return FString::stringWithCString("Fixed"); }
    FString* description() override { return FString::stringWithCString(_text); }

private:
    const char* _text; // the printed form
};

// Runs the destructor of an FObject built in storage of the caller's and leaves that storage as
// an ordinary build leaves it. The sanitizer build also clears the vtable pointer of a destroyed
// object, so any later call would crash before the validity marker could be read.
FObject* destroyInPlace(FObject* object) {
    void* vtable;
    memcpy(&vtable, static_cast<void*>(object), sizeof(vtable));
    object->~FObject();
    memcpy(static_cast<void*>(object), &vtable, sizeof(vtable));
    return object;
}

std::string hexAddress(const void* pointer) {
    std::ostringstream out;
    out << std::hex << reinterpret_cast<uintptr_t>(pointer);
    return out.str();
}

class FObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        drainPool();
        destroyed.clear();
    }
    void TearDown() override { drainPool(); }
};

TEST_F(FObjectTest, PoolExistsBeforeMainAndIsTheOnlyOne) {
    EXPECT_TRUE(staticInitUse.poolExisted);
    EXPECT_EQ(staticInitUse.entriesAdded, 1u);
    ASSERT_NE(staticInitUse.madeBeforeMain, nullptr);
    EXPECT_TRUE(staticInitUse.madeBeforeMain->isEqualToCString("made before main"));
    ASSERT_NE(currentPool, nullptr);
    EXPECT_STREQ(currentPool->className()->cString(), "FAutoreleasePool");
}

TEST_F(FObjectTest, FactoryObjectDiesAtTheNextDrain) {
    Probe* probe = new Probe(1);
    EXPECT_EQ(probe->retainCount(), 1);
    EXPECT_EQ(probe->autorelease(), probe);
    EXPECT_EQ(probe->autoreleaseCount(), 1);
    EXPECT_EQ(currentPool->entryCount(), 1u);
    EXPECT_TRUE(destroyed.empty());
    drainPool();
    EXPECT_EQ(destroyed, std::vector<int>{1});
    EXPECT_EQ(currentPool->entryCount(), 0u);
}

TEST_F(FObjectTest, RetainedObjectSurvivesTheDrainUntilItsLastRelease) {
    Probe* probe = new Probe(1);
    probe->autorelease();
    EXPECT_EQ(probe->retain(), probe);
    drainPool();
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(probe->retainCount(), 1);
    EXPECT_EQ(probe->autoreleaseCount(), 0);
    probe->release();
    EXPECT_EQ(destroyed, std::vector<int>{1});
}

TEST_F(FObjectTest, AutoreleaseBeyondOwnershipPrintsTheHookAndAddsNothing) {
    Probe* probe = new Probe(1);
    probe->autorelease();
    StderrCapture err;
    EXPECT_EQ(probe->autorelease(), probe);
    EXPECT_EQ(err.text(), kArpLine);
    EXPECT_EQ(probe->retainCount(), 1);
    EXPECT_EQ(probe->autoreleaseCount(), 1);
    EXPECT_EQ(currentPool->entryCount(), 1u);
    drainPool();
    EXPECT_EQ(destroyed, std::vector<int>{1});
}

TEST_F(FObjectTest, DrainReleasesOneOwnershipPerEntryInEntryOrder) {
    // Two entries for a twice-owned probe with another probe between them: the first entry only
    // takes one ownership, so probe 1 dies on its second entry, after probe 2.
    Probe* twice = new Probe(1);
    twice->retain();
    twice->autorelease();
    (new Probe(2))->autorelease();
    twice->autorelease();
    EXPECT_EQ(twice->autoreleaseCount(), 2);
    EXPECT_EQ(currentPool->entryCount(), 3u);
    drainPool();
    EXPECT_EQ(destroyed, (std::vector<int>{2, 1}));
    EXPECT_EQ(currentPool->entryCount(), 0u);
}

TEST_F(FObjectTest, ObjectsAutoreleasedDuringTheDrainAreReleasedByTheSameDrain) {
    (new Probe(1, 10))->autorelease(); // its destructor autoreleases probe 10
    (new Probe(2))->autorelease();
    drainPool();
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2, 10}));
    EXPECT_EQ(currentPool->entryCount(), 0u);

    // The same when the autoreleasing object is the last entry of the list.
    destroyed.clear();
    (new Probe(3, 30))->autorelease();
    drainPool();
    EXPECT_EQ(destroyed, (std::vector<int>{3, 30}));
    EXPECT_EQ(currentPool->entryCount(), 0u);
}

TEST_F(FObjectTest, OwnershipHelpersAreNullSafeAndRetainBeforeRelease) {
    FObject* none = nullptr;
    EXPECT_EQ(FRetain(none), nullptr);
    FRelease(none);
    FClear(none);

    Probe* probe = new Probe(1);
    FObject* field = nullptr;
    FAssign(field, probe); // field owns one, the creator one
    EXPECT_EQ(probe->retainCount(), 2);
    probe->release();
    FAssign(field, probe); // same value again: retained before released, so it survives
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(probe->retainCount(), 1);
    FAssign(field, (FObject*)nullptr);
    EXPECT_EQ(destroyed, std::vector<int>{1});
    EXPECT_EQ(field, nullptr);

    Probe* held = new Probe(2);
    field = held;
    FClear(field);
    EXPECT_EQ(field, nullptr);
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2}));
}

TEST_F(FObjectTest, DescriptionPrintsTheWholeAddressInLowerCaseHex) {
    FObject* object = new FObject();
    std::string address = hexAddress(object);
    EXPECT_EQ(std::string(object->description()->cString()), "{classDescription=FObject;this=0x" + address + "}");
    // A 64-bit heap address does not fit 32 bits: the printed form must not cut it.
    EXPECT_GT(reinterpret_cast<uintptr_t>(object), (uintptr_t)0xffffffffu);
    EXPECT_STREQ(object->className()->cString(), "FObject");
    object->release();

    EXPECT_EQ(std::string(currentPool->description()->cString()),
              "{classDescription=FAutoreleasePool;this=0x" + hexAddress(currentPool) + "}");
}

TEST_F(FObjectTest, IsEqualComparesClassNamesAndDescriptions) {
    FObject* a = new FObject();
    FObject* b = new FObject();
    Fixed* x1 = new Fixed("x");
    Fixed* x2 = new Fixed("x");
    Fixed* y = new Fixed("y");
    struct Case {
        const char* what;
        FObject* left;
        FObject* right;
        bool equal;
    } cases[] = {
        {"the very object", a, a, true},
        {"null", a, nullptr, false},
        {"two plain objects: the addresses differ", a, b, false},
        {"same class, equal descriptions", x1, x2, true},
        {"same class, different descriptions", x1, y, false},
        {"different classes", a, x1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.left->isEqual(c.right), c.equal) << c.what;
    for (FObject* o : {a, b, (FObject*)x1, (FObject*)x2, (FObject*)y}) o->release();
}

TEST_F(FObjectTest, AnotherPoolBecomesCurrentAndLeavesNoneBehind) {
    FAutoreleasePool* process = currentPool;
    FAutoreleasePool* other = new FAutoreleasePool();
    EXPECT_EQ(currentPool, other);
    (new Probe(1))->autorelease();
    other->release(); // drains, then there is no current pool
    EXPECT_EQ(destroyed, std::vector<int>{1});
    EXPECT_EQ(currentPool, nullptr);
    currentPool = process;
}

// Every operation on an object whose destructor has run prints the hook line once, does
// nothing and answers its fallback. The storage stays ours, so nothing freed is ever read.
struct InvalidCase {
    const char* operation;
    std::string (*call)(FObject* object);     // what the operation answered, as text
    std::string (*expected)(FObject* object); // the fallback answer
};

void PrintTo(const InvalidCase& c, std::ostream* out) {
    *out << c.operation;
}

std::string same(FObject*) {
    return "the object itself";
}

const InvalidCase invalidCases[] = {
    {"retain", [](FObject* o) { return std::string(o->retain() == o ? "the object itself" : "other"); }, same},
    {"release",
     [](FObject* o) {
         o->release(); // must not free the storage: ASan would report a bad free
         return std::string("no effect");
     },
     [](FObject*) { return std::string("no effect"); }},
    {"autorelease",
     [](FObject* o) {
         uint32_t before = currentPool->entryCount();
         FObject* answer = o->autorelease();
         return std::string(answer == o && currentPool->entryCount() == before ? "the object itself" : "added");
     },
     same},
    {"className", [](FObject* o) { return std::string(o->className()->cString()); },
     [](FObject*) { return std::string("invalid FObject"); }},
    {"description", [](FObject* o) { return std::string(o->description()->cString()); },
     [](FObject* o) { return "{classDescription=invalidObject;this=0x" + hexAddress(o) + "}"; }},
    {"isEqual with itself", [](FObject* o) { return std::string(o->isEqual(o) ? "true" : "false"); },
     [](FObject*) { return std::string("false"); }},
};

class InvalidObjectTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidObjectTest, PrintsTheHookAndTakesTheFallback) {
    alignas(FObject) unsigned char storage[sizeof(FObject)];
    FObject* object = new (storage) FObject();
    EXPECT_TRUE(object->isValid());
    destroyInPlace(object);
    EXPECT_FALSE(object->isValid());

    StderrCapture err;
    std::string answer = GetParam().call(object);
    EXPECT_EQ(err.text(), kInvalidLine);
    EXPECT_EQ(answer, GetParam().expected(object));
    drainPool();
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, InvalidObjectTest, ::testing::ValuesIn(invalidCases),
                         [](const ::testing::TestParamInfo<InvalidCase>& info) {
                             std::string name;
                             for (const char* p = info.param.operation; *p; p++)
                                 if (isalnum((unsigned char)*p)) name += *p;
                             return name;
                         });

TEST_F(FObjectTest, DrainDropsAnEntryWhoseObjectBecameInvalid) {
    alignas(FObject) unsigned char storage[sizeof(FObject)];
    FObject* object = new (storage) FObject();
    object->autorelease();
    (new Probe(1))->autorelease();
    destroyInPlace(object); // destroyed behind the pool's back
    StderrCapture err;
    drainPool();
    EXPECT_EQ(err.text(), kInvalidLine);
    EXPECT_EQ(destroyed, std::vector<int>{1}); // the drain went on with the next entry
    EXPECT_EQ(currentPool->entryCount(), 0u);
}

TEST(FObjectDeathTest, AutoreleaseWithoutPoolAborts) {
    EXPECT_DEATH(
        {
            FObject* object = new FObject();
            currentPool = nullptr;
            object->autorelease();
        },
        "FObject\\.cc:[0-9]+: FObject\\* FObject::autorelease\\(\\): Assertion `false' failed");
}

TEST(FObjectDeathTest, PoolIsDrainedAtExit) {
    // Objects still pending when the process ends are released by the exit-time teardown of
    // the pool, including what their destructors autorelease then.
    EXPECT_EXIT(
        {
            (new Announcer("parent released at exit", "child released at exit"))->autorelease();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "parent released at exit\nchild released at exit\n");
}

TEST_F(FObjectTest, VoidPrintsItsPointerInFullWithoutPrefix) {
    struct Case {
        uintptr_t pointer;
        const char* printed;
    } cases[] = {
        {0, "0"},
        {0x1, "1"},
        {0xabcdef, "abcdef"},
        {0x7ffd1234abcdULL, "7ffd1234abcd"},
        {0xdeadbeef12345678ULL, "deadbeef12345678"},
    };
    for (const Case& c : cases) {
        FVoid* box = FVoid::voidWithPointer(reinterpret_cast<void*>(c.pointer));
        EXPECT_STREQ(box->description()->cString(), c.printed);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(box->pointer()), c.pointer);
        EXPECT_STREQ(box->className()->cString(), "FVoid");
    }
}

TEST_F(FObjectTest, VoidIsAutoreleasedAndEqualForTheSamePointer) {
    int x = 0, y = 0;
    uint32_t before = currentPool->entryCount();
    FVoid* a = FVoid::voidWithPointer(&x);
    EXPECT_EQ(currentPool->entryCount(), before + 1);
    EXPECT_EQ(a->retainCount(), 1);
    EXPECT_EQ(a->autoreleaseCount(), 1);

    Fixed* impostor = new Fixed("FVoid");
    struct Case {
        const char* what;
        FObject* other;
        bool equal;
    } cases[] = {
        {"another box of the same pointer", FVoid::voidWithPointer(&x), true},
        {"a box of another pointer", FVoid::voidWithPointer(&y), false},
        {"null", nullptr, false},
        {"another class", impostor, false},
    };
    for (const Case& c : cases) EXPECT_EQ(a->isEqual(c.other), c.equal) << c.what;
    impostor->release();
}

} // namespace
