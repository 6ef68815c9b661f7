/*
 * Builds the text in one mutable string, appending label and value in turn.
 */
#include "foundation/FTokenizerDescription.h"

#include "foundation/FData.h"
#include "foundation/FString.h"

FMutableString* tokenizerDescription(FString* tokenName, FData* message, FData* buffer) {
    FMutableString* text = FMutableString::mutableString();
    text->appendCString("Token: ");
    text->appendString(tokenName);
    text->appendCString("\nMessage List: ");
    // Only the message may be null and then prints as "empty"; the buffer is dereferenced without
    // a check.
    if (message) text->appendString(message->description());
    else text->appendCString("empty");
    text->appendCString("\nBuffer: ");
    text->appendString(buffer->description());
    text->appendCString("\n");
    return text;
}
