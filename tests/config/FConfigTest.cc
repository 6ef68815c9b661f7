// Configuration files: the line parser, reading with its warnings, look-ups, changes, writing back.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::StderrCapture;
using testsupport::TempDir;
using testsupport::allLinesTimeStamped;
using testsupport::drainPool;
using testsupport::readFile;
using testsupport::stripTimeStamps;
using testsupport::writeFile;

namespace {

// The tests use these strings without releasing them; drainPool() at the end of each test clears
// the pool.
FString* str(const char* s) {
    return FString::stringWithCString(s);
}

// Reads a field through its description, so a number can be compared as text too: quotesfound 1
// comes back as "1". A null result means the record lacks the field, while an empty value gives
// "", and the tests rely on that difference.
const char* entry(FDictionary* record, const char* key) {
    FObject* value = record->objectForCStringKey(key);
    return value ? FString::cString(value->description()) : nullptr;
}

// errorLog and sysLog write into files of a temporary directory for the length of a test.
class FConfigTest : public ::testing::Test {
protected:
    // Saves the process's globals before replacing them, so that TearDown can put them back.
    // configuration is set to null because write() prefers its values to the records'; a leftover
    // entry would change what the write tests find in their files.
    void SetUp() override {
        _saved[0] = errorLog;
        _saved[1] = sysLog;
        _savedConfiguration = configuration;
        configuration = nullptr;
        FMutableDictionary* settings = FDictionary::mutableDictionary();
        // The directory and the two file names must agree with errorLogText() and sysLogText(),
        // which open the same files by name.
        settings->setObjectForCStringKey(str(dir.path().c_str()), "logDir");
        settings->setObjectForCStringKey(str("Link.log"), "linkLogFile");
        settings->setObjectForCStringKey(str("Sys.log"), "sysLogFile");
        errorLog = new FLog(settings, "linkLogFile", "linkLogEnabled");
        sysLog = new FSysLog(settings);
    }
    // The order matters: FClear acts on the globals while they still hold the test's own objects.
    // Restoring first would clear the process's channels instead. The pool is drained last, which
    // also covers the configurations the tests got from configWithFile().
    void TearDown() override {
        FClear(errorLog);
        FClear(sysLog);
        FClear(configuration);
        errorLog = _saved[0];
        sysLog = _saved[1];
        configuration = _savedConfiguration;
        drainPool();
    }

    // Returns the whole file, so lines add up over a test. A check for one new message needs the
    // log to be empty before it, or must expect the earlier lines as well.
    std::string errorLogText() { return readFile(dir.file("Link.log")); }
    std::string sysLogText() { return readFile(dir.file("Sys.log")); }

    // A config file in the temporary directory; returns its path.
    std::string configFileWith(const std::string& text, const char* name = "test.conf") {
        // A second call with the default name writes to the same path, so a test that needs two
        // files at once passes a name of its own.
        writeFile(dir.file(name), text);
        return dir.file(name);
    }

    // As a member it exists before SetUp() asks for its path and is destroyed after TearDown(),
    // when the log channels writing into it have been cleared.
    TempDir dir;                              // log files and configuration files
    FLog* _saved[2];                          // the process's errorLog and sysLog
    FMutableDictionary* _savedConfiguration;  // the process's configuration
};

// One line through the parser: the record it stores (if any) and its code.
struct LineCase {
    const char* line;
    // 0 is a line without complaint, 1 a key that runs straight into a comment sign, 2 a key
    // without a value, 3 a value whose opening quote is not closed. readFile() turns the last
    // three into its warnings.
    int code;
    // Independent of the code: a key without a value has code 2 and is stored with an empty value,
    // while an indented comment has code 0 and is not stored.
    bool stored;
    const char* key;     // null when the record has no key
    const char* value;   // null when the record has no value
    const char* comment; // null when the record has no comment
    // The record's quotesfound: 1 if the value stood in quotes, else 0. Writing back needs it to
    // put the quotes round the value again.
    int quoted;
};

// Some rules to read from the rows: an unquoted value ends at a blank, so "key = a b" gives "a";
// inside quotes # and = are plain text, so "a#b=c" stays whole; text between the closing quote and
// the comment is dropped. A comment keeps its line ending, carriage return included, but a value
// does not. An empty line is stored as a record without key, value or comment, which keeps its
// place in the file.
const LineCase lineCases[] = {
    {"logDir = /var/log\n", 0, true, "logDir", "/var/log", nullptr, 0},
    {"debugLevel 3\n", 0, true, "debugLevel", "3", nullptr, 0},
    {"name = \"two words\" # note\n", 0, true, "name", "two words", "# note\n", 1},
    {"key = a b\n", 0, true, "key", "a", nullptr, 0},
    {"k==v\n", 0, true, "k", "v", nullptr, 0},
    {"= k v\n", 0, true, "k", "v", nullptr, 0},
    {"\tk\t=\tv\t#\tc\n", 0, true, "k", "v", "#\tc\n", 0},
    {"k=v#c\n", 0, true, "k", "v", "#c\n", 0},
    {"k = \"a#b=c\"\n", 0, true, "k", "a#b=c", nullptr, 1},
    {"k = \"\"\n", 0, true, "k", "", nullptr, 1},
    {"k = \"q\"rest # c\n", 0, true, "k", "q", "# c\n", 1},
    {"k = v\r\n", 0, true, "k", "v", nullptr, 0},
    {"k = v # c\r\n", 0, true, "k", "v", "# c\r\n", 0},
    {"KEY=1", 0, true, "KEY", "1", nullptr, 0}, // no line feed at the end of the file
    {"# comment\n", 0, true, nullptr, nullptr, "# comment\n", 0},
    {"#\n", 0, true, nullptr, nullptr, "#\n", 0},
    {"\n", 0, true, nullptr, nullptr, nullptr, 0},
    {"", 0, true, nullptr, nullptr, nullptr, 0},
    {"   # indented\n", 0, false, nullptr, nullptr, nullptr, 0},
    {" \t \n", 0, false, nullptr, nullptr, nullptr, 0},
    {"\r\n", 0, false, nullptr, nullptr, nullptr, 0},
    {"=\n", 0, false, nullptr, nullptr, nullptr, 0},
    {"ab#c = 1\n", 1, false, nullptr, nullptr, nullptr, 0},
    {"key#\n", 1, false, nullptr, nullptr, nullptr, 0},
    {"key =\n", 2, true, "key", "", nullptr, 0},
    {"key # note\n", 2, true, "key", "", nullptr, 0},
    {"key\n", 2, true, "key", "", nullptr, 0},
    {"key", 2, true, "key", "", nullptr, 0},
    {"key = \"open\n", 3, false, nullptr, nullptr, nullptr, 0},
    {"key = \"open # x\n", 3, false, nullptr, nullptr, nullptr, 0},
};

// The line with its control characters spelled out, for test names and messages.
std::string visible(const char* line) {
    std::string text;
    // Only the three control characters that occur in the table are spelled out; a row with
    // another one would print it raw.
    for (const char* p = line; *p; p++) {
        if (*p == '\n') text += "\\n";
        else if (*p == '\r') text += "\\r";
        else if (*p == '\t') text += "\\t";
        else text += *p;
    }
    return text;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* out) {
    *out << '"' << visible(c.line) << '"';
}

// Separate from FConfigTest because parseLine() takes a string directly: these cases need no
// directory, no files and no channels swapped in.
class LineParserTest : public ::testing::TestWithParam<LineCase> {
protected:
    void TearDown() override { drainPool(); }
};

TEST_P(LineParserTest, StoresAtMostOneRecord) {
    const LineCase& c = GetParam();
    FConfig* config = new FConfig();
    EXPECT_EQ(config->parseLine(c.line), c.code);
    // An ASSERT, since objectAtIndex(0) below needs the record to be there.
    ASSERT_EQ(config->lines()->count(), c.stored ? 1u : 0u);
    if (c.stored) {
        FDictionary* record = static_cast<FDictionary*>(config->lines()->objectAtIndex(0));
        const char* key = entry(record, "key");
        const char* value = entry(record, "value");
        const char* comment = entry(record, "comment");
        // Null is mapped to "(none)" because a std::string cannot be built from a null pointer. It
        // also keeps a missing value apart from an empty one: "key =" must give "", not "(none)".
        EXPECT_EQ(key ? std::string(key) : "(none)", c.key ? c.key : "(none)");
        EXPECT_EQ(value ? std::string(value) : "(none)", c.value ? c.value : "(none)");
        EXPECT_EQ(comment ? std::string(comment) : "(none)", c.comment ? c.comment : "(none)");
        // Every stored record has to carry this number, even one made from an empty line or a
        // comment.
        FObject* quotes = record->objectForCStringKey("quotesfound");
        ASSERT_NE(quotes, nullptr);
        EXPECT_STREQ(quotes->className()->cString(), "FNumber");
        EXPECT_EQ(static_cast<FNumber*>(quotes)->intValue(), c.quoted);
    }
    config->release();
}

// The cases are numbered by their position in the table, so a row inserted in the middle shifts
// the test names of those after it.
INSTANTIATE_TEST_SUITE_P(Lines, LineParserTest, ::testing::ValuesIn(lineCases));

TEST_F(FConfigTest, ReadingReportsBadLinesWithTheirNumbers) {
    std::string path = configFileWith(
        "# settings\n"
        "\n"
        "logDir = /var/log\n"
        "orphan\n"
        "ab#c = 1\n"
        "   # indented\n"
        "name = \"open\n"
        "debugLevel 3 # three\n");
    FConfig* config = new FConfig();
    StderrCapture err;
    // Bad lines do not make the read fail: the result is 0 and the lines after them are still
    // read.
    EXPECT_EQ(config->readFile(path.c_str()), 0);
    std::string echoed = err.text();
    std::string expected = "(WRN0009)Error Processing line 4 in file " + path +
                           ": Found key followed by spaces and NEWLINE or COMMENT but no value available.\n"
                           "(WRN0009)Error Processing line 5 in file " + path +
                           ": Found key followed by NEWLINE or COMMENT but no value available.\n"
                           "(WRN0009)Error Processing line 7 in file " + path +
                           ": value begins with \", but no terminating \" found.\n";
    std::string written = sysLogText();
    // The stamps change with the clock, so the text is compared without them and their presence is
    // checked on its own.
    EXPECT_EQ(stripTimeStamps(written), expected);
    EXPECT_TRUE(allLinesTimeStamped(written));
    EXPECT_EQ(stripTimeStamps(echoed), expected); // the system channel's echo
    EXPECT_EQ(errorLogText(), "");

    // Kept: the comment, the empty line, logDir, orphan (empty value) and debugLevel.
    EXPECT_EQ(config->lines()->count(), 5u);
    // Five records but three keys: the comment and the empty line have no key to list.
    EXPECT_STREQ(config->allKeys()->description()->cString(), "(logDir,orphan,debugLevel)");
    EXPECT_STREQ(config->fileName()->cString(), path.c_str());
    EXPECT_STREQ(config->description()->cString(), "logDir : /var/log\norphan : \ndebugLevel : 3\n");
    config->release();
}

TEST_F(FConfigTest, LastLineWithoutLineFeedIsRead) {
    // An editor that leaves no final newline must not cost the last setting.
    std::string path = configFileWith("cstaLinkPort = 2555\nserialDevice /dev/ttyS0");
    FConfig* config = FConfig::configWithFile(path.c_str());
    // The pool owns what configWithFile() returns, so the tests do not release it. An FConfig made
    // with new has to be released by the test.
    EXPECT_EQ(config->autoreleaseCount(), 1);
    EXPECT_STREQ(FString::cString(config->valueForCStringKey("serialDevice")), "/dev/ttyS0");
    EXPECT_EQ(config->intValueForCStringKey("cstaLinkPort"), 2555);
    EXPECT_EQ(config->lines()->count(), 2u);
    EXPECT_EQ(sysLogText(), "");

    // The same for a last comment line; a file ending in a line feed gets no extra record.
    config->readFile(configFileWith("k = v\n# last", "b.conf").c_str());
    EXPECT_EQ(config->lines()->count(), 2u);
    EXPECT_STREQ(entry(static_cast<FDictionary*>(config->lines()->lastObject()), "comment"), "# last");
    config->readFile(configFileWith("k = v\n", "c.conf").c_str());
    EXPECT_EQ(config->lines()->count(), 1u);
}

// A line of any length is one line: a long list of addresses keeps its key (once it was cut into
// pieces of 1023 characters, and the key's value lost its tail). Lines are counted as the file has
// them, for the warnings and for the line of each key.
TEST_F(FConfigTest, LinesOfAnyLengthAreReadWhole) {
    std::string value(100000, 'x');
    // Five lines in the file but four records: k, next, the empty line and last. The broken line
    // is not stored, so a record's position is no guide to its line number.
    std::string path = configFileWith("k = " + value + "\nnext = 1\n\nbroken = \"open\nlast = 2");
    StderrCapture err; // the warning's echo
    FConfig* config = FConfig::configWithFile(path.c_str());
    EXPECT_EQ(std::string(FString::cString(config->valueForCStringKey("k"))), value);
    EXPECT_STREQ(config->allKeys()->description()->cString(), "(k,next,last)");
    // Line numbers start at 1 and the key is matched without regard to case. That leaves 0 free to
    // mean that the key is absent.
    EXPECT_EQ(config->lineOfKey("K"), 1u);
    EXPECT_EQ(config->lineOfKey("next"), 2u);
    EXPECT_EQ(config->lineOfKey("last"), 5u);
    EXPECT_EQ(config->lineOfKey("absent"), 0u);
    EXPECT_EQ(stripTimeStamps(sysLogText()), "(WRN0009)Error Processing line 4 in file " + path +
                                                 ": value begins with \", but no terminating \" found.\n");
    ASSERT_EQ(config->problems().size(), 1u);
    // The problem list remembers the key of a line that left no record, so a caller can tell a key
    // that was written badly from one that is not in the file.
    EXPECT_EQ(config->problems()[0].line, 4u);
    EXPECT_EQ(config->problems()[0].key, "broken");
    EXPECT_TRUE(config->hasProblemWithKey("BROKEN"));
    EXPECT_FALSE(config->hasProblemWithKey("next"));
}

TEST_F(FConfigTest, UnreadableFile) {
    FConfig* config = new FConfig();
    std::string missing = dir.file("missing.conf");
    EXPECT_EQ(config->readFile(missing.c_str()), 1);
    EXPECT_EQ(config->lines()->count(), 0u);
    EXPECT_EQ(config->readFile(nullptr), 1);
    // A null name is turned away with -1 and writes no line, unlike a null path given to
    // readFile(). That is why these four calls leave only three lines in the log.
    EXPECT_EQ(config->readFileNamed(nullptr), -1);
    EXPECT_EQ(config->readFileNamed(str(missing.c_str())), 1);
    // Without a time stamp.
    EXPECT_EQ(errorLogText(), "(ASSERTION FAILED) FConfig: could not open file " + missing +
                                  "\n(ASSERTION FAILED) FConfig: could not open file NULL\n"
                                  "(ASSERTION FAILED) FConfig: could not open file " + missing + "\n");
    EXPECT_EQ(sysLogText(), "");
    config->release();

    // Without the log channels nothing is written, and nothing breaks.
    FLog* savedErrorLog = errorLog;
    errorLog = nullptr;
    FConfig* quiet = new FConfig();
    EXPECT_EQ(quiet->readFile(missing.c_str()), 1);
    quiet->release();
    // Put back before the test ends, so that TearDown() clears the channel made in SetUp() and not
    // a null pointer.
    errorLog = savedErrorLog;
}

TEST_F(FConfigTest, ReadingAgainReplacesTheRecords) {
    FConfig* config = FConfig::configWithFile(configFileWith("a = 1\nb = 2\n").c_str());
    std::string second = configFileWith("c = 3\n", "second.conf");
    // The second read does not add to the first: a and b are gone, and the file name changes along
    // with the records.
    EXPECT_EQ(config->readFile(second.c_str()), 0);
    EXPECT_STREQ(config->allKeys()->description()->cString(), "(c)");
    EXPECT_STREQ(config->fileName()->cString(), second.c_str());
}

TEST_F(FConfigTest, LookUpsIgnoreCaseAndAnswerTheFirstOccurrence) {
    // KEY and key count as the same key in look-ups, so the first line answers for both. An
    // integer is taken from the leading digits: "12abc" gives 12 and "abc" gives 0. An absent key
    // gives 0 as well, so only valueForKey() can tell the two apart.
    FConfig* config = FConfig::configWithFile(configFileWith("KEY = 1\nport = 12abc\nkey = 2\nword = abc\n").c_str());
    struct Case {
        const char* key;
        const char* value; // null when absent
        int intValue;
    } cases[] = {
        {"KEY", "1", 1}, {"key", "1", 1}, {"Key", "1", 1}, {"PORT", "12abc", 12},
        {"word", "abc", 0}, {"missing", nullptr, 0}, {"ke", nullptr, 0},
    };
    for (const Case& c : cases) {
        FString* byString = config->valueForKey(str(c.key));
        FString* byCString = config->valueForCStringKey(c.key);
        // Compares pointers: both look-ups must hand out the same string object, or null for an
        // absent key.
        EXPECT_EQ(byString, byCString);
        EXPECT_STREQ(byString ? byString->cString() : nullptr, c.value) << c.key;
        EXPECT_EQ(config->intValueForKey(str(c.key)), c.intValue) << c.key;
        EXPECT_EQ(config->intValueForCStringKey(c.key), c.intValue) << c.key;
    }
    EXPECT_EQ(config->valueForKey(nullptr), nullptr);
    EXPECT_STREQ(config->allKeys()->description()->cString(), "(KEY,port,key,word)"); // stored as written
}

TEST_F(FConfigTest, SetRemoveAndAddKeyValues) {
    FConfig* config = FConfig::configWithFile(
        configFileWith("# head\nName = \"old value\" # why\nport = 1\nname = second\n").c_str());
    // Arguments are key, then value. Only the first match changes: "Name" gets the new value and
    // the later "name = second" stays as it is. A key that is not found, like "added" below,
    // becomes a new record at the end.
    config->setValueForKey(str("NAME"), str("new"));
    config->setValueForKey(str("added"), str("x"));
    // Index 1, because the "# head" comment is record 0.
    FDictionary* first = static_cast<FDictionary*>(config->lines()->objectAtIndex(1));
    EXPECT_STREQ(entry(first, "key"), "Name"); // the stored key, comment and quoting stay
    EXPECT_STREQ(entry(first, "value"), "new");
    EXPECT_STREQ(entry(first, "comment"), "# why\n");
    EXPECT_STREQ(entry(first, "quotesfound"), "1");
    FDictionary* added = static_cast<FDictionary*>(config->lines()->lastObject());
    EXPECT_STREQ(entry(added, "key"), "added");
    EXPECT_STREQ(entry(added, "value"), "x");
    EXPECT_EQ(entry(added, "comment"), nullptr);
    EXPECT_STREQ(entry(added, "quotesfound"), "0");
    EXPECT_STREQ(config->allKeys()->description()->cString(), "(Name,port,name,added)");

    config->removeKey(str("name")); // the first match only
    EXPECT_STREQ(config->allKeys()->description()->cString(), "(port,name,added)");
    EXPECT_STREQ(config->valueForCStringKey("name")->cString(), "second");
    config->removeKey(str("absent"));
    config->removeKey(nullptr);
    // Four records from the file, plus "added", minus "Name". Removing an absent or a null key
    // took nothing away.
    EXPECT_EQ(config->lines()->count(), 4u); // the comment line stays

    // The list alternates key and value, and the final null ends the arguments. Each pair acts
    // like setValueForKey(): PORT changes the existing port, and a is appended.
    config->addKeyValues(FArray::arrayWithObjects(str("a"), str("1"), str("PORT"), str("2"), nullptr));
    EXPECT_STREQ(config->allKeys()->description()->cString(), "(port,name,added,a)");
    EXPECT_STREQ(config->valueForCStringKey("port")->cString(), "2");
    config->addKeyValues(nullptr);
    config->addKeyValues(FArray::array());
    EXPECT_EQ(errorLogText(), "");

    // The null ends the list after three objects. An odd list is refused as a whole: not even the
    // complete pair b, 1 is applied.
    config->addKeyValues(FArray::arrayWithObjects(str("b"), str("1"), str("c"), nullptr));
    EXPECT_STREQ(config->allKeys()->description()->cString(), "(port,name,added,a)");
    std::string written = errorLogText();
    EXPECT_EQ(stripTimeStamps(written), "(ASSERTION FAILED)FConfig::addKeyValues: given key/values odd (3)\n");
    EXPECT_TRUE(allLinesTimeStamped(written));
}

TEST_F(FConfigTest, WriteBackKeepsTheLayout) {
    std::string path = configFileWith(
        "# Quorvel settings\n"
        "\n"
        "logDir=/var/log\n"
        "   # indented comments are not kept\n"
        "name = \"two words\" # quoted\n"
        "debugLevel 3\t# three\r\n"
        "empty =\n"
        "bad#key = 1\n"
        "quotedEmpty = \"\"\n"
        "serialDevice /dev/ttyS0");
    StderrCapture err; // the warnings' echo
    FConfig* config = FConfig::configWithFile(path.c_str());
    config->setValueForKey(str("cstaLinkPort"), str("2555"));
    EXPECT_EQ(config->write(), 0);
    // The text is rebuilt from the records, so separators become " = " and a comment follows a
    // tab. Lines without a record, the indented comment and bad#key, are gone. The carriage return
    // survives on the debugLevel line because it is part of the comment; a line without a comment
    // ends in a plain line feed, which the last line gains too.
    std::string expected =
        "# Quorvel settings\n"
        "\n"
        "logDir = /var/log\n"
        "name = \"two words\"\t# quoted\n"
        "debugLevel = 3\t# three\r\n"
        "empty = \n"
        "quotedEmpty = \"\"\n"
        "serialDevice = /dev/ttyS0\n"
        "cstaLinkPort = 2555\n";
    EXPECT_EQ(readFile(path), expected);

    // Reading the written file gives the same records again.
    FConfig* again = FConfig::configWithFile(path.c_str());
    // The description covers keys and values only; the count below also takes in comment lines and
    // empty lines. Writing once more must then leave the file byte for byte the same.
    EXPECT_STREQ(again->description()->cString(), config->description()->cString());
    EXPECT_EQ(again->lines()->count(), config->lines()->count());
    EXPECT_EQ(again->write(), 0);
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(FConfigTest, ValuesFromTheConfigurationWinWhenWriting) {
    std::string path = configFileWith("logDir = /var/log\ndebugLevel = 3 # level\nname = \"a b\"\nport = 1\n");
    FConfig* config = FConfig::configWithFile(path.c_str());
    // TearDown() clears this object, so the test does not release it.
    configuration = new FMutableDictionary();
    // The dictionary takes the object first and the key second, the reverse of
    // FConfig::setValueForKey().
    configuration->setObjectForKey(str("/srv/log"), str("logDir"));
    configuration->setObjectForKey(FNumber::numberWithInt(9), str("debugLevel"));
    configuration->setObjectForKey(str("c d"), str("name"));
    configuration->setObjectForKey(str("7"), str("PORT")); // looked up with case: no match
    EXPECT_EQ(config->write(), 0);
    // Only the value comes from the configuration. The comment after debugLevel and the quotes
    // round name still come from the record, and the number 9 is written as its text.
    EXPECT_EQ(readFile(path), "logDir = /srv/log\ndebugLevel = 9\t# level\nname = \"c d\"\nport = 1\n");
    EXPECT_STREQ(config->valueForCStringKey("logDir")->cString(), "/var/log"); // the records are unchanged
}

TEST_F(FConfigTest, WriteFailures) {
    FConfig* unnamed = new FConfig();
    EXPECT_EQ(unnamed->write(), 1);

    // A directory can be opened for reading but not read, and cannot be opened for writing at all.
    // Unlike permission bits, this also holds when the tests run as root.
    std::string directory = dir.file("a-directory.conf");
    mkdir(directory.c_str(), 0700);
    FConfig* unwritable = new FConfig();
    EXPECT_EQ(unwritable->readFile(directory.c_str()), 1); // opens for reading, but cannot be read
    unwritable->setValueForKey(str("k"), str("v"));
    // The path is kept although reading it failed: the error is that the file cannot be opened,
    // not that no name was given. The record set above rules out an empty configuration as the
    // cause.
    EXPECT_EQ(unwritable->write(), 1);

    std::string emptyFile = configFileWith("", "empty.conf");
    FConfig* empty = FConfig::configWithFile(emptyFile.c_str());
    // Puts text into the file after it was read as empty, so the check below can see that write()
    // opens and truncates it before it finds nothing to write.
    writeFile(emptyFile, "old contents\n");
    EXPECT_EQ(empty->write(), 1);
    EXPECT_EQ(readFile(emptyFile), ""); // truncated and closed

    // One line for each of the four failures, in the order of the calls. They are compared raw,
    // since these messages carry no time stamp.
    EXPECT_EQ(errorLogText(), "(ASSERTION FAILED) FConfig: no filename specified\n"
                              "(ASSERTION FAILED) FConfig: could not read file " + directory + "\n"
                              "(ASSERTION FAILED) FConfig: could not open file " + directory + "\n"
                              "(ASSERTION FAILED) FConfig: nothing to write\n");
    unnamed->release();
    unwritable->release();
}

TEST_F(FConfigTest, DescriptionAndClassName) {
    FConfig* config = new FConfig();
    EXPECT_STREQ(config->className()->cString(), "FConfig");
    EXPECT_STREQ(config->description()->cString(), "");
    config->parseLine("# only a comment\n");
    EXPECT_STREQ(config->description()->cString(), "");
    // parseLine() adds to the records already there. The description still shows one line, without
    // the quotes and the comment, because the first record has no key.
    config->parseLine("k = \"v w\" # c\n");
    EXPECT_STREQ(config->description()->cString(), "k : v w\n");
    config->release();
}

} // namespace
