/*
 * Cuts the text into words in one pass during construction, then hands them out from the front of
 * a single array. Taking a word removes it, so the count, the description and the borrowed array
 * show only what is still left.
 */
#include "foundation/FStringTokenizer.h"

#include <cstring>

#include "foundation/FArray.h"
#include "foundation/FString.h"

FStringTokenizer::FStringTokenizer(FString* text, FString* delimiters)
    : _delimiters(delimiters ? FRetain(delimiters) : new FString(" \n\r\t")), _tokens(new FMutableArray()) {
    // A null or empty text leaves the array empty, so nextToken returns null at once.
    if (!text || text->length() == 0) return;
    const char* delims = _delimiters->cString();
    const char* p = text->cString();
    while (*p) {
        // Skipping a whole run of delimiters yields no empty words: "a,,b" split at "," gives "a"
        // and "b".
        p += strspn(p, delims);
        // Trailing delimiters end here; otherwise an empty word would be added.
        if (!*p) break;
        size_t n = strcspn(p, delims);
        _tokens->addObject(FString::stringWithBytes(p, (uint32_t)n));
        p += n;
    }
}

FStringTokenizer::~FStringTokenizer() {
    FClear(_delimiters);
    FClear(_tokens);
}

FStringTokenizer* FStringTokenizer::tokenizerWithString(FString* text, FString* delimiters) {
    FStringTokenizer* t = new FStringTokenizer(text, delimiters);
    t->autorelease();
    return t;
}

FStringTokenizer* FStringTokenizer::tokenizerWithCString(const char* text, const char* delimiters) {
    return tokenizerWithString(FString::stringWithCString(text),
                               delimiters ? FString::stringWithCString(delimiters) : nullptr);
}

FString* FStringTokenizer::className() {
    return FString::stringWithCString("FStringTokenizer");
}

FString* FStringTokenizer::description() {
    return _tokens->description();
}

bool FStringTokenizer::isEqual(FObject* other) {
    return other == this;
}

uint32_t FStringTokenizer::countTokens() const {
    return _tokens->count();
}

bool FStringTokenizer::hasMoreTokens() const {
    return countTokens() != 0;
}

FString* FStringTokenizer::nextToken() {
    FString* token = static_cast<FString*>(_tokens->firstObject());
    if (!token) return nullptr;
    // Retained before the removal below, so the token does not depend on the array's reference.
    token->retain();
    token->autorelease(); // valid until the pool drains, even if the tokenizer outlived a drain
    _tokens->removeObjectAtIndex(0);
    return token;
}
