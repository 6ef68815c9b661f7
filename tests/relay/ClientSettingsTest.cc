// The relay's settings for the client connection: their defaults, ranges and warnings.
#include <gtest/gtest.h>

#include <string>

#include "config/FConfig.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "runloop/FEventLoop.h"
#include "tests/support/RelayHost.h"

namespace {

using testsupport::RelayHost;

// A value outside its key's range, or not a whole number, keeps the default with the two lines.
TEST(ClientSettingsTest, NumericKeysTakeTheirRangeOnly) {
    const struct {
        const char* key;
        const char* value; // in the file, or null when absent
        int taken;         // what the relay then uses
        bool warned;       // the WRN0014 lines were written
    } cases[] = {
        {"clientSendBufferMax", nullptr, 1048576, false},
        {"clientSendBufferMax", "65536", 65536, false},
        {"clientSendBufferMax", "67108864", 67108864, false},
        {"clientSendBufferMax", "65535", 1048576, true},
        {"clientSendBufferMax", "67108865", 1048576, true},
        {"clientKeepAlive", nullptr, 30, false},
        {"clientKeepAlive", "0", 0, false},
        {"clientKeepAlive", "7200", 7200, false},
        {"clientKeepAlive", "-1", 30, true},
        {"clientKeepAlive", "7201", 30, true},
        {"clientKeepAlive", "30s", 30, true},
        {"pbxQueueMax", nullptr, 1000, false},
        {"pbxQueueMax", "10", 10, false},
        {"pbxQueueMax", "1000000", 1000000, false},
        {"pbxQueueMax", "9", 1000, true},
        {"pbxQueueMax", "1000001", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value : "(absent)"));
        RelayHost host;
        if (c.value) host.set(c.key, c.value);
        testsupport::StderrCapture capture; // the relay's own channels do not exist yet
        host.setUp();
        std::string errors = capture.text();
        EXPECT_EQ(configurationInt(c.key, -1), c.taken);
        std::string warning = std::string("Invalid value for key: ") + c.key + " = " + (c.value ? c.value : "") +
                              "; using default\n";
        if (c.warned) {
            EXPECT_NE(errors.find("(WRN0014)" + warning), std::string::npos) << errors;
            EXPECT_NE(errors.find("(ASSERTION FAILED) " + warning), std::string::npos) << errors;
        } else {
            EXPECT_EQ(errors.find("WRN0014"), std::string::npos) << errors;
        }
        FEventLoop::resetExitState();
    }
}

// The listen address and the allow-list are texts, taken as written; absent, they are not set.
TEST(ClientSettingsTest, AddressKeysAreTakenAsWritten) {
    for (const char* key : {"cstaLinkAddress", "cstaClientAllow"}) {
        {
            RelayHost host;
            host.setUp();
            EXPECT_EQ(configuration->objectForCStringKey(key), nullptr) << key;
        }
        RelayHost host;
        host.set(key, "\"127.0.0.1, ::1\"");
        host.setUp();
        FObject* value = configuration->objectForCStringKey(key);
        ASSERT_NE(value, nullptr) << key;
        EXPECT_STREQ(value->description()->cString(), "127.0.0.1, ::1");
        FEventLoop::resetExitState();
    }
}

} // namespace
