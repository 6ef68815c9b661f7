// Answers named after the invoke they answer: once, not for operations that are never answered,
// and within a bounded memory.
#include <gtest/gtest.h>

#include "csta/InvokeNames.h"
#include "tests/csta/CstaTestSupport.h"

namespace {

using csta::InvokeNames;
using cstatest::hex;
using cstatest::walk;

// An invoke of the operation with that id (both below 128), without an argument.
cstatest::Bytes invoke(int id, int operation) {
    return {0xa1, 0x06, 0x02, 0x01, (uint8_t)id, 0x02, 0x01, (uint8_t)operation};
}

cstatest::Bytes error(int id) {
    return {0xa3, 0x06, 0x02, 0x01, (uint8_t)id, 0x02, 0x01, 0x01};
}

TEST(InvokeNames, NamesTheAnswerOnce) {
    InvokeNames names;
    names.invoked(walk(invoke(2, 10)));
    names.invoked(walk(invoke(3, 71)));
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(walk(error(2)).text(names.answered(walk(error(2)))), "returnError id=2 makeCall universalFailure");
    EXPECT_EQ(names.answered(walk(error(2))), ""); // answered already
    EXPECT_EQ(names.answered(walk(hex("a2 03 02 01 03"))), "monitorStart");
    EXPECT_EQ(names.size(), 0u);
}

TEST(InvokeNames, KeepsOnlyInvokesThatGetAnswers) {
    InvokeNames names;
    names.invoked(walk(invoke(5, 21)));                  // cSTAEventReport: never answered
    names.invoked(walk(hex("a1 03 02 01 06")));          // undecoded
    names.invoked(walk(error(7)));                       // no invoke
    EXPECT_EQ(names.size(), 0u);
    names.invoked(walk(invoke(8, 4)));
    names.invoked(walk(invoke(8, 5))); // the same id again: the later invoke counts
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(names.answered(walk(invoke(8, 4))), ""); // an invoke answers nothing
    EXPECT_EQ(names.answered(walk(hex("a4 05 05 00 80 01 00"))), ""); // no invoke id
    EXPECT_EQ(names.answered(walk(hex("a4 06 02 01 08 81 01 01"))), "clearConnection"); // a reject ends it
    EXPECT_EQ(names.size(), 0u);
    names.invoked(walk(invoke(9, 4)));
    names.clear();
    EXPECT_EQ(names.answered(walk(error(9))), "");
}

TEST(InvokeNames, ForgetsTheOldestBeyondItsBound) {
    InvokeNames names;
    for (size_t id = 0; id <= InvokeNames::kMaxPending; id++) {
        cstatest::Bytes bytes = {0xa1, 0x07, 0x02, 0x02, (uint8_t)(id >> 8), (uint8_t)id, 0x02, 0x01, 0x0a};
        names.invoked(walk(bytes));
    }
    EXPECT_EQ(names.size(), InvokeNames::kMaxPending);
    EXPECT_EQ(names.answered(walk(error(0))), "");
    EXPECT_EQ(names.answered(walk(error(1))), "makeCall");
}

} // namespace
