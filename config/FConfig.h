// Configuration files of "key = value" lines, kept line by line and written back in layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/FObject.h"

class FArray;
class FMutableArray;
class FMutableDictionary;

// A line of a configuration file that could not be read as a setting.
struct FConfigProblem {
    uint32_t line;   // line number in the file, from 1
    std::string key; // the key the line names, empty when none could be made out
    std::string text; // what is wrong (FConfig::errorText)
};

// A configuration file: every line kept in order, look-ups by key without regard to case.
class FConfig : public FObject {
public:
    FConfig();
    ~FConfig() override;

    static FConfig* configWithFile(const char* path); // autoreleased, read

    FString* className() override;
    FString* description() override; // "key : value\n" for every key line

    int readFile(const char* path);   // 0, or 1 when the file could not be opened
    int readFileNamed(FString* path); // -1 for null
    // Parses one line into at most one record; 0, or the error codes 1 to 3.
    int parseLine(const char* line);
    static const char* errorText(int code);

    FString* valueForKey(FString* key); // borrowed; first match, case-insensitive
    FString* valueForCStringKey(const char* key);
    int intValueForKey(FString* key);   // atoi semantics; 0 when absent
    int intValueForCStringKey(const char* key);
    FMutableArray* allKeys();           // autoreleased, file order

    void setValueForKey(FString* key, FString* value);
    void removeKey(FString* key);
    void addKeyValues(FArray* list); // alternating keys and values
    int write();                     // 0, or 1 on failure

    FMutableArray* lines() const { return _lines; } // borrowed line records
    FString* fileName() const { return _fileName; } // borrowed
    // Where a key is set: the line number of its first record, 0 when the file has none (or it was
    // not read from a file).
    uint32_t lineOfKey(const char* key);
    // The lines of the last readFile that could not be read as settings, in file order.
    const std::vector<FConfigProblem>& problems() const { return _problems; }
    bool hasProblemWithKey(const char* key) const; // a line naming the key (any case) could not be read

private:
    int32_t indexOfKey(FString* key); // first key record matching without regard to case; -1 when none
    FMutableDictionary* recordForKey(FString* key);

    FMutableArray* _lines; // one FMutableDictionary per kept line ("key", "value", "comment", "quotesfound"); owned
    FString* _fileName;    // the file last read and written; owned, or null
    uint32_t _lineNumber;  // number of the line being parsed while readFile runs; 0 otherwise
    std::string _lineKey;  // the key parseLine made out of its last line; empty when none
    std::vector<FConfigProblem> _problems; // lines of the last readFile that were not settings
};

// The settings of the process after defaults, command line and validation.
extern FMutableDictionary* configuration;

// The integer in a setting: an FNumber's value or the decimal text of anything else (atoi);
// fallback when the setting is absent.
int intValueOf(FObject* value, int fallback);
// The integer value of a key of configuration; fallback when it or configuration is absent.
int configurationInt(const char* key, int fallback);
// The configuration file as read.
extern FConfig* configFile;
