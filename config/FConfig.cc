/*
 * Turns a settings file into an ordered list of line records, answers look-ups from it and writes
 * it out again. readFile hands each line to parseLine, which adds at most one record to _lines and
 * returns a code; readFile logs the nonzero codes and stores them in _problems. The two methods
 * also share _lineNumber, which parseLine stamps on key records, and _lineKey, which it leaves for
 * the problem entry. Values are read, changed and removed through indexOfKey, a linear search.
 * write prefers a value in the global configuration to the one in the record.
 */
#include "config/FConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FNotification.h"

FMutableDictionary* configuration = nullptr;
FConfig* configFile = nullptr;

// The fallback stands in only for a missing setting. Text that is present goes through atoi, so
// "12abc" gives 12 and "abc" gives 0, even with a fallback of 100.
int intValueOf(FObject* value, int fallback) {
    if (!value) return fallback;
    if (FNumber* number = dynamic_cast<FNumber*>(value)) return number->intValue();
    return atoi(value->description()->cString());
}

int configurationInt(const char* key, int fallback) {
    return intValueOf(configuration ? configuration->objectForCStringKey(key) : nullptr, fallback);
}

namespace {
const char* const kKey = "key";
const char* const kValue = "value";
const char* const kComment = "comment";
const char* const kQuotes = "quotesfound";
const char* const kLine = "line"; // the record's line number in the file it was read from

// With "=" treated like a blank, "a=b", "a = b" and "a b" all parse alike. The line feed counts
// too, so a skip over separators can pass it; parseLine therefore also tests the character before
// the place where the skip stopped.
bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=';
}

// The cast is unchecked, so this is only for kKey, kValue and kComment, which makeRecord fills
// with strings; kLine and kQuotes hold numbers. Null means the record has no such entry.
FString* stringEntry(FMutableDictionary* record, const char* key) {
    return static_cast<FString*>(record->objectForCStringKey(key));
}

// A new line record; entries whose value would be null are left out.
FMutableDictionary* makeRecord(FString* key, FString* value, FString* comment, bool quoted, uint32_t line = 0) {
    FMutableDictionary* record = FDictionary::mutableDictionary();
    if (line > 0) record->setObjectForCStringKey(FNumber::numberWithInt((int)line), kLine);
    record->setObjectForCStringKey(key, kKey);
    record->setObjectForCStringKey(value, kValue);
    record->setObjectForCStringKey(comment, kComment);
    record->setObjectForCStringKey(FNumber::numberWithInt(quoted ? 1 : 0), kQuotes);
    return record;
}
}

FConfig::FConfig() : _lines(new FMutableArray()), _fileName(nullptr), _lineNumber(0) {}

FConfig::~FConfig() {
    FClear(_lines);
    FClear(_fileName);
}

// The result of readFile is dropped: a file that cannot be opened still yields a config, one
// without lines.
FConfig* FConfig::configWithFile(const char* path) {
    FConfig* config = new FConfig();
    config->autorelease();
    config->readFile(path);
    return config;
}

FString* FConfig::className() {
    return FString::stringWithCString("FConfig");
}

FString* FConfig::description() {
    FMutableString* text = FMutableString::mutableString();
    for (uint32_t i = 0; i < _lines->count(); i++) {
        FMutableDictionary* record = static_cast<FMutableDictionary*>(_lines->objectAtIndex(i));
        FString* key = stringEntry(record, kKey);
        FString* value = stringEntry(record, kValue);
        if (!key || !value) continue;
        text->appendString(key);
        text->appendCString(" : ");
        text->appendString(value);
        text->appendCString("\n");
    }
    return text;
}

const char* FConfig::errorText(int code) {
    switch (code) {
    case 1: return "Found key followed by NEWLINE or COMMENT but no value available";
    case 2: return "Found key followed by spaces and NEWLINE or COMMENT but no value available";
    case 3: return "value begins with \", but no terminating \" found";
    default: return "";
    }
}

int FConfig::readFile(const char* path) {
    // Emptied before the open, so that a failed one leaves no settings of an earlier file behind.
    _lines->removeAllObjects();
    FClear(_fileName);
    if (path) _fileName = new FString(path);
    FILE* file = path ? openFile(path, "r") : nullptr;
    if (!file) {
        // Taken before logging, which opens files itself and may change errno. A null path counts
        // as ENOENT.
        int error = path ? errno : ENOENT;
        logRawTo(errorLog, "(ASSERTION FAILED) FConfig: could not open file %s\n", path ? path : "NULL");
        errno = error; // for the caller's line
        return 1;
    }
    _problems.clear();
    // Every line whole, however long: a list of addresses split in two would lose its key. A last
    // line without a line feed is parsed like any other, so that a file saved by an editor that
    // leaves no final newline keeps its last setting.
    char* buffer = nullptr;
    // getline reuses and enlarges one buffer from line to line, so it is freed once, after the
    // loop.
    size_t capacity = 0;
    _lineNumber = 0;
    while (getline(&buffer, &capacity, file) >= 0) {
        _lineNumber++;
        int code = parseLine(buffer);
        if (code != 0) {
            logTo(sysLog, "(WRN0009)Error Processing line %u in file %s: %s.\n", _lineNumber, path, errorText(code));
            _problems.push_back(FConfigProblem{_lineNumber, _lineKey, errorText(code)});
        }
    }
    // Back to 0, so that a later direct call of parseLine does not stamp its record with a stale
    // line number.
    _lineNumber = 0;
    free(buffer);
    // A file that opens but cannot be read (a directory, an I/O error) is no configuration either.
    int error = ferror(file) ? errno : 0;
    fclose(file);
    if (error) {
        logRawTo(errorLog, "(ASSERTION FAILED) FConfig: could not read file %s\n", path);
        errno = error;
        return 1;
    }
    // Posted last, when records and problems are complete; a failed read posts nothing.
    FNotificationCenter::defaultCenter()->postNotificationName(FString::stringWithCString("Configuration"), this);
    return 0;
}

int FConfig::readFileNamed(FString* path) {
    if (!path) return -1;
    return readFile(path->cString());
}

// Codes 1 and 3 add no record, while code 2 adds one with an empty value, so that the key is still
// found. A result of 0 does not promise a record either: a line of separators alone, or a comment
// after leading separators, is passed over.
int FConfig::parseLine(const char* line) {
    _lineKey.clear();
    if (line[0] == '#') {
        _lines->addObject(makeRecord(nullptr, nullptr, FString::stringWithCString(line), false));
        return 0;
    }
    if (line[0] == '\n' || line[0] == '\0') {
        _lines->addObject(makeRecord(nullptr, nullptr, nullptr, false));
        return 0;
    }
    size_t i = 0;
    while (line[i] && isSeparator(line[i])) i++;
    if (line[i] == '\0' || (i > 0 && (line[i] == '#' || line[i - 1] == '\n'))) return 0;

    size_t keyStart = i;
    while (line[i] && !isSeparator(line[i])) {
        if (line[i++] == '#') break; // a "#" is taken into the key and ends it
    }
    // The loop above ran at least once, so i - 1 lies inside the line. "port#x" ends up here with
    // "port" as _lineKey.
    if (line[i - 1] == '#') {
        _lineKey.assign(line + keyStart, i - 1 - keyStart);
        return 1;
    }
    FString* key = FString::stringWithBytes(line + keyStart, (uint32_t)(i - keyStart));
    _lineKey.assign(line + keyStart, i - keyStart);

    size_t j = i;
    while (line[j] && isSeparator(line[j])) j++;
    if (line[j] == '\0' || (j > i && line[j - 1] == '\n')) {
        _lines->addObject(makeRecord(key, FString::string(), nullptr, false, _lineNumber));
        return 2;
    }

    FString* value;
    bool quoted = false;
    size_t scan; // where the search for a comment starts
    if (line[j] == '"') {
        size_t k = j + 1;
        while (line[k] && line[k] != '\n' && line[k] != '"') k++;
        if (line[k] != '"') return 3;
        // For x = "ab" the opening quote is at j = 4 and the closing one at k = 7, so 7 - 4 - 1 =
        // 2 characters are taken. Blanks, "=" and "#" may stand between the quotes.
        value = FString::stringWithBytes(line + j + 1, (uint32_t)(k - j - 1));
        quoted = true;
        scan = k;
    } else {
        // An unquoted value ends at the first separator or "#": of a = b c only "b" is taken.
        size_t k = j;
        while (line[k] && !isSeparator(line[k]) && line[k] != '#') k++;
        if (k == j) { // a "#" follows the separators at once
            _lines->addObject(makeRecord(key, FString::string(), nullptr, false, _lineNumber));
            return 2;
        }
        value = FString::stringWithBytes(line + j, (uint32_t)(k - j));
        scan = k;
    }
    while (line[scan] && line[scan] != '\n' && line[scan] != '#') scan++;
    // Runs to the end of the text, including the line feed if there is one; write relies on that.
    FString* comment = line[scan] == '#' ? FString::stringWithCString(line + scan) : nullptr;
    _lines->addObject(makeRecord(key, value, comment, quoted, _lineNumber));
    return 0;
}

// When a key is set twice, the earlier record answers; the later one is reached only once
// removeKey has taken the first away.
int32_t FConfig::indexOfKey(FString* key) {
    if (!key) return -1;
    FString* wanted = key->lowercaseString();
    for (uint32_t i = 0; i < _lines->count(); i++) {
        FMutableDictionary* record = static_cast<FMutableDictionary*>(_lines->objectAtIndex(i));
        FString* recordKey = stringEntry(record, kKey);
        if (recordKey && recordKey->lowercaseString()->isEqualToString(wanted)) return (int32_t)i;
    }
    return -1;
}

FMutableDictionary* FConfig::recordForKey(FString* key) {
    int32_t index = indexOfKey(key);
    return index < 0 ? nullptr : static_cast<FMutableDictionary*>(_lines->objectAtIndex((uint32_t)index));
}

uint32_t FConfig::lineOfKey(const char* key) {
    FMutableDictionary* record = recordForKey(FString::stringWithCString(key));
    FNumber* line = record ? dynamic_cast<FNumber*>(record->objectForCStringKey(kLine)) : nullptr;
    return line ? (uint32_t)line->intValue() : 0;
}

// Asks the problem list, not the records: a key without a value (code 2) is reported here although
// valueForKey can still return an empty string for it.
bool FConfig::hasProblemWithKey(const char* key) const {
    for (const FConfigProblem& problem : _problems) {
        if (strcasecmp(problem.key.c_str(), key) == 0) return true;
    }
    return false;
}

FString* FConfig::valueForKey(FString* key) {
    FMutableDictionary* record = recordForKey(key);
    return record ? stringEntry(record, kValue) : nullptr;
}

FString* FConfig::valueForCStringKey(const char* key) {
    return valueForKey(FString::stringWithCString(key));
}

// An absent key, an empty value and text without a leading number all give 0; valueForKey tells
// them apart.
int FConfig::intValueForKey(FString* key) {
    FString* value = valueForKey(key);
    return value ? atoi(value->cString()) : 0;
}

int FConfig::intValueForCStringKey(const char* key) {
    return intValueForKey(FString::stringWithCString(key));
}

FMutableArray* FConfig::allKeys() {
    FMutableArray* keys = FMutableArray::mutableArray();
    for (uint32_t i = 0; i < _lines->count(); i++) {
        keys->addObject(stringEntry(static_cast<FMutableDictionary*>(_lines->objectAtIndex(i)), kKey));
    }
    return keys;
}

// An existing record keeps its place and line number. A new key goes to the end without a line
// number, so lineOfKey gives 0 for it.
void FConfig::setValueForKey(FString* key, FString* value) {
    if (!key || !value) return;
    FMutableDictionary* record = recordForKey(key);
    if (record) record->setObjectForCStringKey(value, kValue); // comment and quoting stay
    else _lines->addObject(makeRecord(key, value, nullptr, false));
}

void FConfig::removeKey(FString* key) {
    // By position: the records' own equality compares descriptions, not identity.
    int32_t index = indexOfKey(key);
    if (index >= 0) _lines->removeObjectAtIndex((uint32_t)index);
}

void FConfig::addKeyValues(FArray* list) {
    if (!list) return;
    if (list->count() % 2) {
        logTo(errorLog, "(ASSERTION FAILED)FConfig::addKeyValues: given key/values odd (%d)\n", (int)list->count());
        return;
    }
    for (uint32_t i = 0; i + 1 < list->count(); i += 2) {
        // An entry that is not a string becomes null in the cast, and setValueForKey then skips
        // the pair.
        setValueForKey(dynamic_cast<FString*>(list->objectAtIndex(i)), dynamic_cast<FString*>(list->objectAtIndex(i + 1)));
    }
}

int FConfig::write() {
    if (!_fileName) {
        logRawTo(errorLog, "(ASSERTION FAILED) FConfig: no filename specified\n");
        return 1;
    }
    FILE* file = openFile(_fileName->cString(), "w");
    if (!file) {
        logRawTo(errorLog, "(ASSERTION FAILED) FConfig: could not open file %s\n", _fileName->cString());
        return 1;
    }
    if (_lines->count() == 0) {
        logRawTo(errorLog, "(ASSERTION FAILED) FConfig: nothing to write\n");
        fclose(file);
        return 1;
    }
    for (uint32_t i = 0; i < _lines->count(); i++) {
        FMutableDictionary* record = static_cast<FMutableDictionary*>(_lines->objectAtIndex(i));
        FString* key = stringEntry(record, kKey);
        FString* value = stringEntry(record, kValue);
        FString* comment = stringEntry(record, kComment);
        FNumber* quotes = static_cast<FNumber*>(record->objectForCStringKey(kQuotes));
        bool quoted = quotes && quotes->intValue() == 1;
        // The validated settings win over what the file said.
        FObject* current = (key && configuration) ? configuration->objectForKey(key) : nullptr;
        // A setting held as another type, such as a number, is written as its description.
        if (current) value = dynamic_cast<FString*>(current) ? static_cast<FString*>(current) : current->description();
        if (key) {
            const char* v = FString::cString(value ? value : FString::string());
            // The comment brings along the line feed it was read with, so this format adds none;
            // the one without a comment ends the line itself.
            if (comment) fprintf(file, quoted ? "%s = \"%s\"\t%s" : "%s = %s\t%s", key->cString(), v, comment->cString());
            else fprintf(file, quoted ? "%s = \"%s\"\n" : "%s = %s\n", key->cString(), v);
        } else if (comment) {
            fputs(comment->cString(), file);
        } else {
            fputs("\n", file);
        }
        fflush(file);
    }
    fclose(file);
    return 0;
}
