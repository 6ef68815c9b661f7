// The code tables: every operation once, in order, with its flag; events, errors and reject
// problems by their group and value.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "csta/CstaCodes.h"

namespace {

using csta::CstaCodes;
using csta::CstaOperation;

// Checks the lookups that turn the numbers of CSTA messages into names. The operations form one
// vector sorted by code, and the lookup by code hands out pointers into that vector. Events,
// errors and reject problems are found by a group number and a value, and the groups have names of
// their own. A number without an entry gives null, so the cases mix known numbers with gaps and
// with numbers outside the range.
TEST(CstaCodes, OperationsAreAllThereOnceInOrder) {
    const std::vector<CstaOperation>& all = CstaCodes::operations();
    // Stops here on a wrong count, as front() and back() below need a table that is not empty.
    ASSERT_EQ(all.size(), 174u);
    std::set<std::string> names;
    std::set<int32_t> neverAnswered;
    for (size_t i = 0; i < all.size(); i++) {
        if (i) {
            // Strictly less, so the one comparison rules out both disorder and a code listed
            // twice.
            EXPECT_LT(all[i - 1].code, all[i].code) << all[i].name;
        }
        EXPECT_TRUE(names.insert(all[i].name).second) << all[i].name;
        // Compares addresses: the lookup must return the table's own entry and not a copy with
        // equal fields.
        EXPECT_EQ(CstaCodes::operation(all[i].code), &all[i]) << all[i].name;
        if (all[i].alwaysRespondsFalse) neverAnswered.insert(all[i].code);
    }
    // Comparing whole sets catches a flag set on a wrong operation as well as one left out.
    EXPECT_EQ(neverAnswered, (std::set<int32_t>{21, 31, 32, 33, 34, 35, 36, 76, 77, 208, 249, 341, 366}));
    EXPECT_EQ(all.front().code, 1);
    EXPECT_EQ(all.back().code, 551);
}

// The code is 64 bits wide, so a number that 32 bits cannot hold, such as 1 shifted left by 40,
// can be looked up too; it must give null.
struct OperationCase {
    int64_t code;      // the local code
    const char* name;  // its operation; null for none
};

TEST(CstaCodes, OperationsByCode) {
    // The codes have gaps: 3, 19 and 369 lie between the first and the last but name nothing, so
    // being in range is not enough.
    const OperationCase cases[] = {
        {1, "alternateCall"},
        {10, "makeCall"},
        {20, "singleStepConf"},
        {21, "cSTAEventReport"},
        {31, "routeRequest"},
        {50, "singleStepTrans"},
        {71, "monitorStart"},
        {73, "monitorStop"},
        {201, "getLogicalDeviceInformation"},
        {205, "switchingFunctionDevices"},
        {368, "privateDataVersionSelection"},
        {512, "activate"},
        {551, "setPresenceState"},
        {0, nullptr},
        {3, nullptr},
        {19, nullptr},
        {369, nullptr},
        {552, nullptr},
        {-1, nullptr},
        {(int64_t)1 << 40, nullptr},
    };
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.code);
        const CstaOperation* operation = CstaCodes::operation(c.code);
        if (!c.name) {
            EXPECT_EQ(operation, nullptr);
            continue;
        }
        ASSERT_NE(operation, nullptr);
        EXPECT_STREQ(operation->name, c.name);
    }
}

// The three lookups have the same signature, so one table can drive them through a pointer.
struct NameCase {
    const char* (*lookup)(int64_t, int64_t); // CstaCodes::event, errorValue or rejectValue
    int64_t group;                           // the group's tag number
    int64_t value;                           // the value or event tag
    const char* name;                        // the name; null for none
};

TEST(CstaCodes, EventsErrorsAndProblemsByGroup) {
    // A value means something only within its group: event 4 is "delivered" in group 0 and
    // "serviceCompletionFailure" in group 1. In error group 0, 39 and 164 are named but 40 between
    // them is not. Error group 7 has a group name, yet its value 0 has none.
    const NameCase cases[] = {
        {CstaCodes::event, 0, 0, "bridged"},
        {CstaCodes::event, 0, 4, "delivered"},
        {CstaCodes::event, 0, 17, "transferred"},
        {CstaCodes::event, 0, 18, nullptr},
        {CstaCodes::event, 1, 4, "serviceCompletionFailure"},
        {CstaCodes::event, 2, 1, "mediaDetached"},
        {CstaCodes::event, 3, 10, "speakerVolume"},
        {CstaCodes::event, 4, 1, "agentLoggedOn"},
        {CstaCodes::event, 4, 2, "agentLoggedOff"},
        {CstaCodes::event, 4, 14, "presenceState"},
        {CstaCodes::event, 5, 3, "partiallyInService"},
        {CstaCodes::event, 6, 17, "voiceErrorOccured"},
        {CstaCodes::event, 7, 0, "privateEvent"},
        {CstaCodes::event, 7, 1, nullptr},
        {CstaCodes::event, 8, 0, nullptr},
        {CstaCodes::event, -1, 0, nullptr},
        {CstaCodes::errorValue, 0, 1, "generic"},
        {CstaCodes::errorValue, 0, 12, "invalidDeviceID"},
        {CstaCodes::errorValue, 0, 39, "invalidButtonIdentifier"},
        {CstaCodes::errorValue, 0, 40, nullptr},
        {CstaCodes::errorValue, 0, 164, "connectionReservoationOutOfRange"},
        {CstaCodes::errorValue, 0, 195, "invalidDestinationDeviceObject"},
        {CstaCodes::errorValue, 0, 196, nullptr},
        {CstaCodes::errorValue, 1, 0, "generic"},
        {CstaCodes::errorValue, 1, 3, nullptr},
        {CstaCodes::errorValue, 1, 4, "securityInfoViolated"},
        {CstaCodes::errorValue, 2, 28, "incorrectMsgState"},
        {CstaCodes::errorValue, 3, 31, "durationExceeded"},
        {CstaCodes::errorValue, 4, 5, "objectRegistrationLimitExceeded"},
        {CstaCodes::errorValue, 5, 2, "performanceLimitExceeded"},
        {CstaCodes::errorValue, 6, 1, "cSTAPrivateDataInfoError"},
        {CstaCodes::errorValue, 7, 0, nullptr},
        {CstaCodes::errorValue, 8, 1, nullptr},
        {CstaCodes::rejectValue, 0, 1, "mistypedPDU"},
        {CstaCodes::rejectValue, 1, 7, "unexpectedLinkedOperation"},
        {CstaCodes::rejectValue, 2, 0, "unrecognizedInvocation"},
        {CstaCodes::rejectValue, 3, 4, "mistypedParameter"},
        {CstaCodes::rejectValue, 3, 5, nullptr},
        {CstaCodes::rejectValue, 4, 0, nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + "/" + std::to_string(c.value));
        const char* name = c.lookup(c.group, c.value);
        if (c.name) {
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr);
        }
    }
}

TEST(CstaCodes, GroupNames) {
    const char* const events[] = {
        "callControlEvents",          "callAssociatedEvents",    "mediaAttachmentEvents", "physicalDeviceFeatureEvents",
        "logicalDeviceFeatureEvents", "deviceMaintenanceEvents", "voiceUnitEvents",       "vendorSpecEvents",
    };
    const char* const errors[] = {
        "operation",
        "security",
        "stateIncompatibility",
        "systemResourceAvailability",
        "subscribedResourceAvailability",
        "performanceManagement",
        "privateData",
        "unspecified",
    };
    const char* const problems[] = {"general", "invoke", "returnResult", "returnError"};
    for (int group = 0; group < 8; group++) {
        EXPECT_STREQ(CstaCodes::eventGroup(group), events[group]);
        EXPECT_STREQ(CstaCodes::errorGroup(group), errors[group]);
        // Only four reject groups exist; the test on 4 keeps the index inside problems, and
        // EXPECT_STREQ accepts a null only against a null.
        EXPECT_STREQ(CstaCodes::rejectGroup(group), group < 4 ? problems[group] : nullptr);
    }
    EXPECT_EQ(CstaCodes::eventGroup(8), nullptr);
    EXPECT_EQ(CstaCodes::errorGroup(8), nullptr);
    EXPECT_EQ(CstaCodes::errorGroup(-1), nullptr);
}

} // namespace
