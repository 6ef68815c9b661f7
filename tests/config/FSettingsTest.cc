// Settings by table: the one checked number parser, the kinds of setting, and reading a file.
#include <gtest/gtest.h>

#include <string>

#include "config/FCheckedNumber.h"
#include "config/FConfig.h"
#include "config/FSettings.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using testsupport::ChannelCapture;
using testsupport::ChannelSwap;
using testsupport::drainPool;

namespace {

// Follows a setting from its text to the shared configuration. The number parsers are checked
// alone first; then settingValue, which turns a text into an object by the setting's kind or gives
// null; then writeSettingDefaults and readSettings, which run a whole table and write into the
// global configuration. The last test puts its own dictionary and log channels in place of the
// global ones, so it must put the dictionary back before it ends.
TEST(FCheckedNumberTest, TakesTheWholeTextOrNothing) {
    struct Case {
        const char* text; // what the file or command line says
        int64_t min;      // range asked
        int64_t max;
        bool taken;       // a number within the range
        int64_t value;    // the number when taken
    };
    const Case cases[] = {
        {"12", 0, 100, true, 12},
        {"-1", -1, 1, true, -1},
        {"+7", 0, 10, true, 7},
        {"007", 0, 10, true, 7},
        {"12abc", 0, 100, false, 0},
        {"abc", 0, 100, false, 0},
        {"", 0, 100, false, 0},
        {" 12", 0, 100, false, 0},
        {"12 ", 0, 100, false, 0},
        {"-", -5, 5, false, 0},
        {"1e3", 0, 10000, false, 0},
        {"0x10", 0, 100, false, 0},
        {"101", 0, 100, false, 0},
        {"-1", 0, 100, false, 0},
        {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
        {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
        {"99999999999999999999", INT64_MIN, INT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // No taken row expects 42, so the marker shows whether the parser wrote: "12" must turn it
        // into 12, while "12abc" must leave 42 and not a 12 read halfway.
        int64_t value = 42;
        EXPECT_EQ(c.taken, parseCheckedNumber(c.text, c.min, c.max, &value));
        EXPECT_EQ(c.taken ? c.value : 42, value); // untouched when refused
    }
    // A null text has to be refused before the result is written, since the result pointer is null
    // here too.
    EXPECT_FALSE(parseCheckedNumber(nullptr, 0, 1, nullptr));
}

TEST(FCheckedNumberTest, UnsignedTakesTheWholeRangeAndNoSign) {
    uint64_t value = 0;
    EXPECT_TRUE(parseCheckedUnsigned("18446744073709551615", 0, UINT64_MAX, &value));
    EXPECT_EQ(UINT64_MAX, value);
    EXPECT_FALSE(parseCheckedUnsigned("18446744073709551616", 0, UINT64_MAX, &value));
    EXPECT_FALSE(parseCheckedUnsigned("+1", 0, 10, &value));
    EXPECT_FALSE(parseCheckedUnsigned("-1", 0, 10, &value));
    EXPECT_FALSE(parseCheckedUnsigned("9", 0, 5, &value)); // a digit alone past the limit
    EXPECT_FALSE(parseCheckedUnsigned("0", 1, 5, &value));
    EXPECT_TRUE(parseCheckedUnsigned("32", 0, 32, &value));
    EXPECT_EQ(32u, value);
}

// What each kind of setting makes of a text: the stored value's description, or "<refused>".
TEST(FSettingsTest, EachKindTakesItsOwnSpellings) {
    // The last field depends on the kind. For a number it is one more accepted text outside the
    // range: "-1" is stored although the range starts at 100, while "-2" and "99" are refused.
    const FSetting number = {"n", SETTING_NUMBER, 100, 30000, "100", "-1"};
    // The range 0 to 0 plays no part for a flag: "1" is still accepted.
    const FSetting flag = {"b", SETTING_BOOLEAN, 0, 0, "0", nullptr};
    // The bar separates the words. A text must match a whole word, ignoring case, and the word is
    // stored as spelled here: "EVEN" becomes "even", while "od" and "oddd" are refused.
    const FSetting choice = {"c", SETTING_CHOICE, 0, 0, "none", "none|odd|even"};
    const FSetting text = {"t", SETTING_TEXT, 0, 0, nullptr, nullptr};
    struct Case {
        const FSetting* setting;
        const char* text;
        const char* stored;
    };
    const Case cases[] = {
        {&number, "100", "100"},    {&number, "-1", "-1"},       {&number, "99", "<refused>"},
        {&number, "-2", "<refused>"}, {&number, "12abc", "<refused>"},
        {&flag, "1", "1"},          {&flag, "YES", "1"},         {&flag, "True", "1"},
        {&flag, "on", "1"},         {&flag, "0", "0"},           {&flag, "No", "0"},
        {&flag, "FALSE", "0"},      {&flag, "off", "0"},         {&flag, "2", "<refused>"},
        {&flag, "enabled", "<refused>"}, {&flag, "", "<refused>"},
        {&choice, "Odd", "odd"},    {&choice, "EVEN", "even"},   {&choice, "od", "<refused>"},
        {&choice, "oddd", "<refused>"}, {&choice, "", "<refused>"},
        {&text, "any thing", "any thing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting->key) + " = \"" + c.text + "\"");
        FObject* value = settingValue(*c.setting, c.text);
        EXPECT_EQ(c.stored, std::string(value ? value->description()->cString() : "<refused>"));
    }
    drainPool();
}

// Reading a file: a valid value is taken, a wrong one is said and leaves the default, an absent
// one is the default again (so that reading a changed file gives what a first reading gives).
TEST(FSettingsTest, ReadingAFileTakesValidValuesAndSaysTheWrongOnes) {
    const FSetting table[] = {
        {"port", SETTING_NUMBER, 1, 65535, "2555", nullptr},
        {"trace", SETTING_BOOLEAN, 0, 0, "0", nullptr},
        {"parity", SETTING_CHOICE, 0, 0, "none", "none|odd|even"},
        {"device", SETTING_TEXT, 0, 0, nullptr, nullptr},
    };
    // The captures are declared before the swaps so that they are destroyed after them, and their
    // channels outlive the swaps that were given them.
    ChannelCapture sys;
    ChannelCapture link;
    ChannelSwap swapSys(sysLog, sys.channel());
    ChannelSwap swapError(errorLog, link.channel());
    // Only EXPECT checks follow, which let the test go on after a mismatch; an ASSERT would return
    // early and leave the test's dictionary in the global.
    FMutableDictionary* saved = configuration;
    configuration = new FMutableDictionary();
    // The device has no default and the file will not name it, so this older value must survive
    // both calls; the older parity must give way to "none".
    configuration->setObjectForCStringKey(FString::stringWithCString("/dev/old"), "device");
    configuration->setObjectForCStringKey(FString::stringWithCString("odd"), "parity");
    writeSettingDefaults(table);
    EXPECT_EQ("2555", std::string(configuration->objectForCStringKey("port")->description()->cString()));
    EXPECT_EQ("none", std::string(configuration->objectForCStringKey("parity")->description()->cString()));

    FConfig* file = new FConfig();
    file->parseLine("port = 12abc\n");
    // The key is matched whatever its case: this line sets "trace".
    file->parseLine("TRACE = yes\n");
    file->parseLine("parity = odd\n");
    readSettings(table, file);
    EXPECT_EQ("2555", std::string(configuration->objectForCStringKey("port")->description()->cString()));
    EXPECT_EQ("1", std::string(configuration->objectForCStringKey("trace")->description()->cString()));
    EXPECT_EQ("odd", std::string(configuration->objectForCStringKey("parity")->description()->cString()));
    EXPECT_EQ("/dev/old", std::string(configuration->objectForCStringKey("device")->description()->cString()));
    // The exact text shows that only the port was reported, once to each log.
    EXPECT_EQ("(WRN0014)Invalid value for key: port = 12abc; using default\n", sys.text());
    EXPECT_EQ("(ASSERTION FAILED) Invalid value for key: port = 12abc; using default\n", link.text());

    // The same table over a file without the keys: the defaults come back, nothing is said.
    sys.clear();
    FConfig* empty = new FConfig();
    readSettings(table, empty);
    EXPECT_EQ("0", std::string(configuration->objectForCStringKey("trace")->description()->cString()));
    EXPECT_EQ("none", std::string(configuration->objectForCStringKey("parity")->description()->cString()));
    EXPECT_EQ("", sys.text());

    empty->release();
    file->release();
    // The test's dictionary is released before the pointer to it is overwritten; after that
    // nothing here could release it.
    configuration->release();
    configuration = saved;
    drainPool();
}

} // namespace
