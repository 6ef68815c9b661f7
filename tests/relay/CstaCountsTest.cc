// The counts behind the CSTA metrics: the edges of the answer-time histogram, and a peer that makes
// up ever new codes.
#include <gtest/gtest.h>

#include <string>

#include "csta/CstaSummary.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "relay/CstaCounts.h"
#include "tests/support/TestSupport.h"

namespace {

// The status value of a key, or "absent".
std::string valueOf(const CstaCounts& counts, const char* key) {
    FMutableDictionary* status = FDictionary::mutableDictionary();
    counts.addTo(status, 0);
    FObject* value = status->objectForCStringKey(key);
    std::string text = value ? value->description()->cString() : "absent";
    testsupport::drainPool();
    return text;
}

TEST(CstaCounts, AnAnswerOnABoundCountsInItsBucketAndEveryBucketAbove) {
    const struct {
        double seconds;      // the answer's time
        const char* bucket;  // the lowest bucket it counts in
        const char* below;   // the bucket under it, which it does not count in; null for none
    } cases[] = {
        {0, "CstaResultSecondsBucket.0.005", nullptr},
        {0.005, "CstaResultSecondsBucket.0.005", nullptr},
        {0.0051, "CstaResultSecondsBucket.0.01", "CstaResultSecondsBucket.0.005"},
        {2.5, "CstaResultSecondsBucket.2.5", "CstaResultSecondsBucket.1"},
        {10, "CstaResultSecondsBucket.10", "CstaResultSecondsBucket.5"},
        {10.5, "CstaResultSecondsBucket.+Inf", "CstaResultSecondsBucket.10"},
        {-1, "CstaResultSecondsBucket.0.005", nullptr}, // a clock that stepped back: as no time at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        CstaCounts counts;
        counts.answeredAfter(c.seconds);
        EXPECT_EQ(valueOf(counts, c.bucket), "1");
        EXPECT_EQ(valueOf(counts, "CstaResultSecondsBucket.+Inf"), "1");
        if (c.below) {
            EXPECT_EQ(valueOf(counts, c.below), "0");
        }
        EXPECT_EQ(valueOf(counts, "CstaResultSecondsCount"), "1");
    }
}

TEST(CstaCounts, MadeUpOperationsBeyondTheBoundAreCountedAsOther) {
    CstaCounts counts;
    csta::CstaSummary invoke;
    invoke.kind = csta::CstaSummary::INVOKE;
    invoke.hasInvokeId = true;
    invoke.hasOperation = true;
    for (size_t i = 0; i < CstaCounts::kMaxNames + 50; i++) {
        invoke.operationName = "operation-" + std::to_string(1000 + i);
        counts.counted(false, invoke);
    }
    invoke.operationName = "operation-1000"; // a name kept goes on counting under its own name
    counts.counted(false, invoke);
    EXPECT_EQ(counts.invokes(false, "operation-1000"), 2u);
    EXPECT_EQ(counts.invokes(false, "other"), 50u);
    EXPECT_EQ(counts.invokes(false, "operation-" + std::to_string(1000 + CstaCounts::kMaxNames)), 0u);
    EXPECT_EQ(counts.invokes(true, "operation-1000"), 0u); // the other direction is its own family
}

} // namespace
