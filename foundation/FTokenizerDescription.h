// The printed form both line tokenizers share.
#pragma once

class FData;
class FMutableString;
class FString;

// "Token: <name>\nMessage List: <message or "empty">\nBuffer: <buffer>\n", autoreleased.
FMutableString* tokenizerDescription(FString* tokenName, FData* message, FData* buffer);
