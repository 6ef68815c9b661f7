// The sample configuration shipped with the daemon parses cleanly and documents every key it reads.
#include <gtest/gtest.h>

#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

namespace {

// Every key the daemon takes from a configuration file, with the default the sample must show.
struct DocumentedKey {
    const char* key;          // setting name
    const char* sampleValue;  // value of its line in the sample, or null when the line is commented out
};

const DocumentedKey kKeys[] = {
    {"serialDevice", "/dev/ttyS0"}, {"baudRate", "9600"},         {"dataBits", "8"},
    {"parity", "none"},             {"stopBits", "1"},            {"linkedPbx", "varno720"},
    {"cstaLinkPort", "2555"},       {"logDir", "/var/log/quorvel"}, {"serialLogEnabled", "0"},
    {"tcpLogEnabled", "0"},         {"debugLevel", "0"},          {"logFileMaxSize", "100"},
    {"logFileMaxBackups", "1"},     {"performance", "0"},         {"moduleTimeout", "15"},
    {"writeBufferCapacity", "25000"}, {"loadModules", nullptr},   {"serviceName", nullptr},
    {"setSignalHandler", nullptr},  {"moduleTestCfg", nullptr},
    {"cstaLinkAddress", nullptr},   {"cstaClientAllow", nullptr}, {"clientSendBufferMax", "1048576"},
    {"clientKeepAlive", "30"},      {"pbxQueueMax", "1000"},
    {"setSignalHandler", nullptr},  {"moduleTestCfg", nullptr},   {"shutdownDrainSeconds", "5"},
    {"enquiryInterval", "20"},      {"disconnectDrainSeconds", "5"},
    {"cstaTraceEnabled", nullptr},  {"cstaLogFile", nullptr},     {"captureFile", nullptr},
    {"captureFileMaxSize", nullptr},
    {"monitorPort", nullptr},       {"monitorAddress", nullptr},  {"monitorMax", nullptr},
    {"monitorBufferMax", nullptr},
    // Read by the status module when it is loaded.
    {"statusFile", nullptr},        {"statusPoll", nullptr},      {"statusRefresh", nullptr},
    {"statusFormat", nullptr},
};

TEST(SampleConfiguration, ParsesWithoutWarningsAndShowsEveryKeyWithItsDefault) {
    std::string path = std::string(QUORVEL_SOURCE_DIR) + "/dist/Default.conf";
    testsupport::StderrCapture capture;
    FConfig* config = new FConfig();
    ASSERT_EQ(0, config->readFile(path.c_str()));
    std::string text = testsupport::readFile(path);
    for (const DocumentedKey& entry : kKeys) {
        SCOPED_TRACE(entry.key);
        FString* value = config->valueForCStringKey(entry.key);
        if (entry.sampleValue) {
            ASSERT_NE(nullptr, value);
            EXPECT_STREQ(entry.sampleValue, value->cString());
        } else {
            EXPECT_EQ(nullptr, value);
            EXPECT_NE(std::string::npos, text.find(std::string("# ") + entry.key)) << "not documented";
        }
    }
    config->release();
    testsupport::drainPool();
    EXPECT_EQ(std::string::npos, capture.text().find("WRN0009"));
}

// quorvel.conf(5) has an entry for every key: a ".B key" line of its own.
TEST(SampleConfiguration, ManualPageDescribesEveryKey) {
    std::string page = testsupport::readFile(std::string(QUORVEL_SOURCE_DIR) + "/dist/quorvel.conf.5");
    for (const DocumentedKey& entry : kKeys) {
        EXPECT_NE(std::string::npos, page.find(std::string("\n.B ") + entry.key + "\n")) << entry.key;
    }
}

} // namespace
