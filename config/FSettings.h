// Settings read from the configuration file by a table: each key's kind, limits and default, so
// that every setting is checked the same way and a wrong value is said, not guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FConfig;
class FObject;

// How a setting's text in the configuration file becomes its value.
enum FSettingKind {
    SETTING_TEXT,    // taken unchanged
    SETTING_NUMBER,  // a whole decimal number from min to max (or one of choices), stored as a number
    SETTING_BOOLEAN, // 1/0, yes/no, true/false or on/off in any case, stored as the number 1 or 0
    SETTING_CHOICE,  // one of the words of choices in any case, stored lower-cased
};

// One setting of a table.
struct FSetting {
    const char* key;         // the key as the file writes it (looked up without regard to case)
    FSettingKind kind;       // how the file's text is read
    int64_t min;             // smallest number taken
    int64_t max;             // largest number taken
    const char* defaultText; // the value before any file is read, read like the file's; null for none
    const char* choices;     // words taken, "|" between them: a choice's, or a number's besides its range
};

// The value a text gives a setting: an autoreleased FNumber or FString, or null when the text is
// not a valid value for it.
FObject* settingValue(const FSetting& setting, const char* text);

// Writes the defaults of a table into configuration, in table order.
void writeSettingDefaults(const FSetting* table, size_t count);
// Sets each setting of the table from the file: its value when valid; otherwise (with the WRN0014
// line when the file has a value that is not) its default, or what configuration holds when it has none.
void readSettings(const FSetting* table, size_t count, FConfig* file);

// The "(WRN0014)Invalid value for key" line (and its errorLog twin) for a value not taken.
void warnInvalidSetting(const char* key, const char* text);

// Stores a number or a text in configuration under key.
void configurationSetInt(const char* key, int value);
void configurationSetText(const char* key, const char* value);

// Every table the process reads registers itself once (the framework's and the relay's when their
// applications are made), so that the checks of a whole file know every key.
void registerSettings(const FSetting* table, size_t count);
bool isKnownSetting(const char* key); // a key of a registered table, without regard to case
// The registered key nearest to a misspelt one ("cstaLinkPrt" gives "cstaLinkPort"); "" when none is near.
std::string closestSetting(const char* key);
// "unknown key "x" (did you mean y?)", or without the question when no key is near.
std::string unknownKeyText(const char* key);

// One thing wrong in a configuration file.
struct FSettingProblem {
    uint32_t line;    // line in the file; 0 for the file as a whole
    std::string text; // what is wrong, one line without its line end
    bool warning;     // worth saying, but the file is usable as it is
};
// What a file has wrong against the registered tables: lines that are not settings, values a
// setting refuses, unknown keys; in line order.
std::vector<FSettingProblem> checkSettings(FConfig* file);

template <size_t N>
void registerSettings(const FSetting (&table)[N]) {
    registerSettings(table, N);
}
template <size_t N>
void writeSettingDefaults(const FSetting (&table)[N]) {
    writeSettingDefaults(table, N);
}
template <size_t N>
void readSettings(const FSetting (&table)[N], FConfig* file) {
    readSettings(table, N, file);
}
