// What every codec fuzz target shares: a silent errorLog, piece sizes, checks that abort.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FObject.h"
#include "foundation/FString.h"

// A failed property is a crash, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", #condition, __FILE__, __LINE__); \
            abort();                                                                            \
        }                                                                                       \
    } while (0)

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Points errorLog at a channel that is switched off, so that refusals and checksum errors cost their
// formatting but print nothing. Done once per process; the channel lives until exit.
inline void silenceErrorLog() {
    static FLog* quiet = nullptr;
    if (!quiet) {
        FMutableDictionary* settings = new FMutableDictionary();
        settings->setObjectForCStringKey(FNumber::numberWithInt(0), "fuzzLogEnabled");
        quiet = new FLog(settings, nullptr, "fuzzLogEnabled");
        settings->release();
        if (currentPool) currentPool->drain();
    }
    errorLog = quiet;
}

// Releases what one input made; the pool is otherwise drained only by the event loop.
inline void endOfInput() {
    if (currentPool) currentPool->drain();
}

inline FData* dataOf(const uint8_t* bytes, size_t count) {
    return FData::dataWithBytes(bytes, (uint32_t)count);
}

inline FData* dataOf(const Bytes& bytes) {
    return dataOf(bytes.data(), bytes.size());
}

inline Bytes bytesOf(FData* data) {
    if (!data) return {};
    return Bytes(data->bytes(), data->bytes() + data->length());
}

// Cuts a stream into pieces whose sizes follow from a seed: byte by byte, small, or read-sized.
class Splitter {
public:
    explicit Splitter(uint32_t seed) : _state(seed * 2654435761u + 1), _largest(kLargest[seed & 3]) {}

    size_t next() {
        _state ^= _state << 13;
        _state ^= _state >> 17;
        _state ^= _state << 5;
        return 1 + _state % _largest;
    }

    // Calls feed(bytes, count) for consecutive pieces of the stream.
    template <class Feed>
    void split(const Bytes& stream, Feed feed) {
        size_t at = 0;
        while (at < stream.size()) {
            size_t count = next();
            if (count > stream.size() - at) count = stream.size() - at;
            feed(stream.data() + at, count);
            at += count;
        }
    }

private:
    static constexpr uint32_t kLargest[4] = {1, 8, 64, 300}; // largest piece per seed class
    uint32_t _state;   // xorshift state
    uint32_t _largest; // pieces are 1 to _largest bytes
};

// Takes bytes off the front of the fuzz input.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : _data(data), _size(size), _at(0) {}

    bool empty() const { return _at >= _size; }
    uint8_t byte() { return _at < _size ? _data[_at++] : 0; }
    // `count` bytes; past the end of the input the bytes continue as a simple pattern.
    Bytes bytes(size_t count) {
        Bytes out(count);
        for (size_t i = 0; i < count; i++) out[i] = _at < _size ? _data[_at++] : (uint8_t)(i * 37 + 11);
        return out;
    }
    Bytes rest() {
        Bytes out(_data + (_at < _size ? _at : _size), _data + _size);
        _at = _size;
        return out;
    }

private:
    const uint8_t* _data; // the fuzz input, borrowed
    size_t _size;         // its length
    size_t _at;           // bytes taken so far
};

} // namespace fuzz
