#include <gtest/gtest.h>

#include "foundation/FObject.h"
#include "foundation/FString.h"

TEST(FObjectSmoke, Builds) {
    FString* s = FString::stringWithCString("x");
    EXPECT_TRUE(s->isEqualToCString("x"));
}
