/*
 * Turns the text of configuration entries into typed values and stores them in the shared
 * configuration, driven by tables of settings. Defaults and file values pass through the same
 * conversion, where a null result means the text was refused; a refused file value is logged and
 * replaced by its default. A separate list of registered tables serves the check of a whole file:
 * it tells known keys from unknown ones and finds the nearest spelling. Reading a table does not
 * register it, so a setting that is both read and checked needs both calls.
 */
#include "config/FSettings.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <utility>

#include "config/FCheckedNumber.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"

namespace {
// The spellings of a yes and of a no, compared without regard to case.
struct BooleanWord {
    const char* word; // as written
    int value;        // 1 or 0
};
const BooleanWord kBooleanWords[] = {
    {"1", 1}, {"yes", 1}, {"true", 1}, {"on", 1},
    {"0", 0}, {"no", 0},  {"false", 0}, {"off", 0},
};

// The registered tables, each once, in the order they were registered.
std::vector<std::pair<const FSetting*, size_t>>& registeredTables() {
    // Being local to the function, the list exists as soon as the first caller needs it, even
    // while other static objects are still being constructed. It holds the address of each table,
    // not a copy, so a registered table must stay in place for the life of the process.
    static std::vector<std::pair<const FSetting*, size_t>> tables; // made on first use, kept for the process
    return tables;
}

const FSetting* registeredSetting(const char* key) {
    for (const auto& table : registeredTables()) {
        for (size_t i = 0; i < table.second; i++) {
            if (strcasecmp(table.first[i].key, key) == 0) return &table.first[i];
        }
    }
    return nullptr;
}

// Edits (insertions, deletions, substitutions) between two keys, without regard to case.
size_t editDistance(const char* a, const char* b) {
    size_t m = strlen(a), n = strlen(b);
    // One row of the usual distance table is enough: before pass i, row[j] holds the edits between
    // the first i-1 characters of a and the first j of b.
    std::vector<size_t> row(n + 1);
    for (size_t j = 0; j <= n; j++) row[j] = j;
    for (size_t i = 1; i <= m; i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= n; j++) {
            // The old row[j] is kept because it is the next column's diagonal and is about to be
            // overwritten.
            size_t above = row[j];
            bool same = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[n];
}

// A refused value as the warning shows it: a choice lower-cased, as it is compared.
FString* shownText(const FSetting& setting, FString* text) {
    return setting.kind == SETTING_CHOICE ? text->lowercaseString() : text;
}

// Whether text is one of the "|"-separated words, without regard to case.
bool isOneOf(const char* text, const char* words) {
    size_t length = strlen(text);
    for (const char* word = words; word && *word;) {
        const char* bar = strchr(word, '|');
        size_t size = bar ? (size_t)(bar - word) : strlen(word);
        // Equal lengths are required first, so "on" does not match the word "one" by its prefix.
        if (size == length && strncasecmp(word, text, size) == 0) return true;
        word = bar ? bar + 1 : nullptr;
    }
    return false;
}
}

FObject* settingValue(const FSetting& setting, const char* text) {
    if (!text) return nullptr;
    switch (setting.kind) {
    case SETTING_TEXT:
        return FString::stringWithCString(text);
    case SETTING_NUMBER: {
        int64_t value = 0;
        if (!parseCheckedNumber(text, setting.min, setting.max, &value)) {
            if (!setting.choices || !isOneOf(text, setting.choices)) return nullptr;
            // A listed word may lie outside min to max, so the limits are widened for this second
            // parse: with a range of 10 to 20 and choices "0", the text "0" fails the first parse
            // and is stored as 0 through this one.
            parseCheckedNumber(text, INT32_MIN, INT32_MAX, &value);
        }
        return FNumber::numberWithInt((int)value);
    }
    case SETTING_BOOLEAN:
        for (const BooleanWord& entry : kBooleanWords) {
            if (strcasecmp(entry.word, text) == 0) return FNumber::numberWithInt(entry.value);
        }
        return nullptr;
    case SETTING_CHOICE:
        return isOneOf(text, setting.choices) ? FString::stringWithCString(text)->lowercaseString() : nullptr;
    }
    return nullptr;
}

void writeSettingDefaults(const FSetting* table, size_t count) {
    for (size_t i = 0; i < count; i++) {
        FObject* value = settingValue(table[i], table[i].defaultText);
        if (value) configuration->setObjectForCStringKey(value, table[i].key);
    }
}

void readSettings(const FSetting* table, size_t count, FConfig* file) {
    if (!file) return;
    for (size_t i = 0; i < count; i++) {
        FString* text = file->valueForCStringKey(table[i].key);
        FObject* value = text ? settingValue(table[i], text->cString()) : nullptr;
        // The warning has to come before the fallback below, which replaces the null that marks a
        // refused text. A missing key has no text and falls back silently.
        if (text && !value) warnInvalidSetting(table[i].key, shownText(table[i], text)->cString());
        // A key the file no longer has, or has wrong, is back at its default: reading a file
        // again gives the same settings as reading it first.
        if (!value) value = settingValue(table[i], table[i].defaultText);
        if (value) configuration->setObjectForCStringKey(value, table[i].key);
    }
}

void warnInvalidSetting(const char* key, const char* text) {
    logTo(errorLog, "(ASSERTION FAILED) Invalid value for key: %s = %s; using default\n", key, text);
    logTo(sysLog, "(WRN0014)Invalid value for key: %s = %s; using default\n", key, text);
}

void configurationSetInt(const char* key, int value) {
    configuration->setObjectForCStringKey(FNumber::numberWithInt(value), key);
}

void configurationSetText(const char* key, const char* value) {
    configuration->setObjectForCStringKey(FString::stringWithCString(value), key);
}

void registerSettings(const FSetting* table, size_t count) {
    auto& tables = registeredTables();
    for (const auto& known : tables) {
        // Tables are told apart by address alone, so registering one again changes nothing,
        // whatever count comes with it.
        if (known.first == table) return;
    }
    tables.emplace_back(table, count);
}

bool isKnownSetting(const char* key) {
    return registeredSetting(key) != nullptr;
}

std::string closestSetting(const char* key) {
    // Near: at most two edits, and fewer than a third of the key's length, so that short keys do
    // not suggest unrelated ones.
    size_t limit = std::min<size_t>(2, strlen(key) / 3);
    std::string best;
    // Starting one above the limit makes the strict comparison below refuse whatever is too far,
    // and lets the earliest registered key win a tie. A key of 11 characters allows two edits, one
    // of 5 allows one, and one of 2 allows none.
    size_t bestDistance = limit + 1;
    for (const auto& table : registeredTables()) {
        for (size_t i = 0; i < table.second; i++) {
            size_t distance = editDistance(key, table.first[i].key);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = table.first[i].key;
            }
        }
    }
    return best;
}

std::string unknownKeyText(const char* key) {
    std::string text = std::string("unknown key \"") + key + "\"";
    std::string near = closestSetting(key);
    return near.empty() ? text : text + " (did you mean " + near + "?)";
}

std::vector<FSettingProblem> checkSettings(FConfig* file) {
    std::vector<FSettingProblem> problems;
    for (const FConfigProblem& problem : file->problems()) problems.push_back({problem.line, problem.text, false});
    FMutableArray* keys = file->allKeys();
    for (uint32_t i = 0; i < keys->count(); i++) {
        FString* key = dynamic_cast<FString*>(keys->objectAtIndex(i));
        // The file's own problems are already in the list, so a key it has one with is not checked
        // again.
        if (!key || file->hasProblemWithKey(key->cString())) continue;
        uint32_t line = file->lineOfKey(key->cString());
        const FSetting* setting = registeredSetting(key->cString());
        if (!setting) {
            problems.push_back({line, unknownKeyText(key->cString()), false});
            continue;
        }
        FString* text = file->valueForKey(key);
        if (text && !settingValue(*setting, text->cString())) {
            problems.push_back({line, std::string("Invalid value for key: ") + setting->key + " = " +
                                          shownText(*setting, text)->cString() + "; using default", false});
        }
    }
    // Stability keeps the file's own problems ahead of those found here when both name the same
    // line.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const FSettingProblem& a, const FSettingProblem& b) { return a.line < b.line; });
    return problems;
}
