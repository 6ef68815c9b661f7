#include "client/CSTA3Layer5Coder.h"

#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"

CSTA3Layer5Coder::CSTA3Layer5Coder() : _data(nullptr), _lastFragmentIndex(0), _discarded(0) {}

CSTA3Layer5Coder::~CSTA3Layer5Coder() {
    FClear(_data);
}

bool CSTA3Layer5Coder::isInitialised() const {
    return _data && _lastFragmentIndex == 0;
}

// The checks both headed forms start with: the whole 3-byte header is there and byte 0 names the
// system application. A refusal names the loading operation in its line.
bool CSTA3Layer5Coder::hasHeader(const char* operation, FData* message) {
    uint32_t size = message ? message->length() : 0;
    if (size <= 2) {
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::%s Data too short\n", operation);
        return false;
    }
    if (message->bytes()[0] != kSystemApplication) {
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::%s Wrong system application: %x\n", operation,
              message->bytes()[0]);
        return false;
    }
    return true;
}

uint32_t CSTA3Layer5Coder::inLan(FData* message) {
    if (_data) {
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Reinitialisation not allowed\n");
        return 0;
    }
    if (!hasHeader("inLan", message)) return 0;
    uint32_t size = message->length();
    const uint8_t* b = message->bytes();
    if (!(b[1] & kWholeMessage)) {
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Not valid LAN Protocol.\n");
        return 0;
    }
    uint32_t claimed = ((uint32_t)(b[1] & 0x7F) << 8) | b[2];
    if (claimed != size - kHeaderSize) {
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Length not right. Claim: %d, Actual: %d\n",
              (int)claimed, (int)(size - kHeaderSize));
        return 0;
    }
    logLevelTo(errorLog, 9, "CSTA3Layer5Coder::inLan Setting data of size %d\n", (int)(size - kHeaderSize));
    _data = new FMutableData(b + kHeaderSize, size - kHeaderSize);
    return size;
}

uint32_t CSTA3Layer5Coder::inRaw(FData* payload) {
    if (_data) {
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::inRaw Reinitialisation not allowed\n");
        return 0;
    }
    logLevelTo(errorLog, 9, "CSTA3Layer5Coder::inRaw Setting data\n");
    _data = new FMutableData(payload);
    return payload ? payload->length() : 0;
}

uint32_t CSTA3Layer5Coder::inV24(FData* message) {
    // The dump is only made when the channel will print it: fragments arrive by the hundred.
    if (errorLog && errorLog->debugLevel() >= 9) {
        errorLog->logLevel(9, "CSTA3Layer5Coder::inV24 Data: \n%s\n",
                           FString::cString(message ? message->description() : nullptr));
    }
    if (isInitialised()) {
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Reinitialisation not allowed\n");
        return 0;
    }
    if (!hasHeader("inV24", message)) return 0;
    uint32_t size = message->length();
    const uint8_t* b = message->bytes();
    uint32_t n = b[2];
    if (n != size - kHeaderSize) {
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Length not right. Claim: %d, Actual: %d\n",
              (int)n, (int)(size - kHeaderSize));
        return 0;
    }
    if (!(b[1] & kWholeMessage)) return takeFragment(message);

    // Only bit 7 decides; the low bits of a whole message are not looked at. The PBX sends a series
    // without gaps, so a whole message in the middle of one means the rest of it will not come.
    uint32_t partial = discardPartial();
    if (partial > 0) {
        logTo(errorLog,
              "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Whole arrived when fragment expected; partial message of %u "
              "bytes discarded\n",
              partial);
    }
    logLevelTo(errorLog, 9, "CSTA3Layer5Coder::inV24 Setting data of size %d\n", (int)n);
    _data = new FMutableData(b + kHeaderSize, n);
    _lastFragmentIndex = 0;
    return size;
}

// A fragment continues the series being assembled only when it is the one due; one that counts
// more fragments still to follow than the series has left starts a new series; anything else fits
// no series and is dropped, along with the series it broke. Fragments are never handed back for
// passing on unconverted: the client would get a piece of a message as if it were one.
uint32_t CSTA3Layer5Coder::takeFragment(FData* message) {
    uint32_t size = message->length();
    const uint8_t* b = message->bytes();
    uint32_t n = b[2];
    const uint8_t* payload = b + kHeaderSize;
    int32_t k = b[1]; // fragments still to follow this one

    if (_data) {
        int32_t expected = _lastFragmentIndex - 1;
        if (k > expected) {
            uint32_t partial = discardPartial(); // and this fragment is taken as the first below
            logTo(errorLog,
                  "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 First fragment arrived when fragment %d expected; "
                  "partial message of %u bytes discarded\n",
                  expected, partial);
        } else if (k != expected) {
            uint32_t partial = discardPartial();
            _discarded++;
            logTo(errorLog,
                  "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Got fragment: %d, expected: %d; partial message of %u "
                  "bytes and the fragment discarded\n",
                  k, expected, partial);
            return size + 1;
        } else if (k != 0 && n != kFragmentSize) {
            uint32_t partial = discardPartial();
            _discarded++;
            logTo(errorLog,
                  "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Non-terminal fragment of len: %d; partial message of %u "
                  "bytes and the fragment discarded\n",
                  (int)n, partial);
            return size + 1;
        } else {
            logLevelTo(errorLog, 9, "CSTA3Layer5Coder::inV24 Appending fragment index: %d\n.", k);
            _data->appendBytes(payload, n);
            _lastFragmentIndex = k;
            return k == 0 ? size : size + 1;
        }
    }

    if (k == 0) {
        // A last fragment with nothing before it (the line was restarted mid-message): neither the
        // whole message nor the start of one.
        _discarded++;
        logTo(errorLog,
              "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Last fragment arrived without a first fragment; fragment of "
              "%u bytes discarded\n",
              n);
        return size + 1;
    }
    if (n != kFragmentSize) {
        _discarded++;
        logTo(errorLog,
              "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Non-terminal fragment of len: %d; fragment discarded\n",
              (int)n);
        return size + 1;
    }
    logLevelTo(errorLog, 9, "CSTA3Layer5Coder::inV24 Setting first fragment\n");
    // Room for the largest payload k + 1 fragments can carry, so that assembly never regrows.
    _data = new FMutableData();
    _data->setCapacity((uint32_t)(k + 1) * kFragmentSize);
    _data->appendBytes(payload, n);
    _lastFragmentIndex = k;
    return size + 1;
}

uint32_t CSTA3Layer5Coder::discardPartial() {
    if (!isAssembling()) return 0;
    uint32_t size = _data->length();
    FClear(_data); // released: the series will not be completed
    _lastFragmentIndex = 0;
    _discarded++;
    return size;
}

uint32_t CSTA3Layer5Coder::takeDiscarded() {
    uint32_t discarded = _discarded;
    _discarded = 0;
    return discarded;
}

uint32_t CSTA3Layer5Coder::howManyV24Fragments() {
    if (!isInitialised()) {
        logTo(errorLog, "CSTA3Layer5Coder::howManyV24Fragments Not Initialised\n.");
        return 0;
    }
    uint32_t length = _data->length();
    return length / kFragmentSize + (length % kFragmentSize ? 1 : 0);
}

FMutableData* CSTA3Layer5Coder::outV24(uint32_t index) {
    if (!isInitialised()) {
        logTo(errorLog, "CSTA3Layer5Coder::outV24 Not Initialised\n.");
        return nullptr;
    }
    uint32_t length = _data->length();
    uint32_t pieces = howManyV24Fragments();
    if (pieces > kMaxFragments) {
        // The fragment byte cannot count more pieces; a truncated count would make the PBX
        // assemble a different message.
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::outV24 Payload too long. Len: %d, Max: %d\n",
              (int)length, (int)kMaxV24Payload);
        return nullptr;
    }
    if (index >= pieces) {
        logTo(errorLog, "CSTA3Layer5Coder::outV24 Index points beyond end. Ind: %d, TotalLen: %d\n.", (int)index,
              (int)length);
        return nullptr;
    }
    uint32_t offset = index * kFragmentSize;
    uint32_t m = length - offset;
    if (m > kFragmentSize) m = kFragmentSize;
    uint8_t header[kHeaderSize] = {kSystemApplication,
                                   pieces == 1 ? kWholeMessage : (uint8_t)((pieces - 1 - index) & 0xff),
                                   (uint8_t)m};
    FMutableData* out = FMutableData::dataWithCapacity(m + kHeaderSize);
    out->appendBytes(header, kHeaderSize);
    out->appendBytes(_data->bytes() + offset, m);
    return out;
}

FMutableData* CSTA3Layer5Coder::outLan() {
    if (!isInitialised()) {
        logTo(errorLog, "CSTA3Layer5Coder::outLan Not Initialised\n.");
        return nullptr;
    }
    uint32_t length = _data->length();
    if (length > kMaxLanPayload) {
        // Fifteen length bits: a longer payload would go out with a wrong length.
        logTo(errorLog, "(ASSERTION FAILED) CSTA3Layer5Coder::outLan Payload too long. Len: %d, Max: %d\n",
              (int)length, (int)kMaxLanPayload);
        return nullptr;
    }
    uint8_t header[kHeaderSize] = {kSystemApplication, (uint8_t)(((length >> 8) & 0xff) | kWholeMessage),
                                   (uint8_t)(length & 0xff)};
    FMutableData* out = FMutableData::dataWithCapacity(length + kHeaderSize);
    out->appendBytes(header, kHeaderSize);
    out->appendData(_data);
    return out;
}

FMutableData* CSTA3Layer5Coder::outRaw() {
    if (!isInitialised()) {
        logTo(errorLog, "CSTA3Layer5Coder::outRaw Not Initialised\n.");
        return nullptr;
    }
    FMutableData* out = new FMutableData(_data);
    out->autorelease();
    return out;
}
