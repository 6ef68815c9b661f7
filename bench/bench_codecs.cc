// Throughput of the line codecs: payload bytes per second through framing and tokenizing, the
// client stream cutter, and the reassembly of the longest fragmented message.
#include <benchmark/benchmark.h>

#include <vector>

#include "client/CSTA3Layer5Coder.h"
#include "client/TCPTokenizer.h"
#include "foundation/FData.h"
#include "foundation/FObject.h"
#include "pbx/BSCTokenizer.h"

namespace {

std::vector<uint8_t> pattern(size_t length) {
    // Every byte value occurs, DLE, XON and XOFF included, so that escaping is exercised.
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) bytes[i] = (uint8_t)(i * 167 + 13);
    return bytes;
}

void drainPool() {
    if (currentPool) currentPool->drain();
}

// frameMessage, then the frame fed back as one read and cut into its TT_MESSAGE.
void BM_BSCRoundTrip(benchmark::State& state, bool twoByteChecksum) {
    std::vector<uint8_t> bytes = pattern((size_t)state.range(0));
    FData* payload = new FData(bytes.data(), (uint32_t)bytes.size());
    BSCTokenizer* tokenizer = twoByteChecksum ? new A6BSCTokenizer() : new BSCTokenizer();
    uint32_t rounds = 0;
    for (auto _ : state) {
        tokenizer->appendData(tokenizer->frameMessage(payload));
        if (tokenizer->getNextToken() != BSCTokenizer::TT_MESSAGE ||
            tokenizer->message()->length() != payload->length()) {
            state.SkipWithError("frame did not read back");
            break;
        }
        benchmark::DoNotOptimize(tokenizer->getNextToken());
        if (++rounds % 64 == 0) drainPool();
    }
    drainPool();
    tokenizer->release();
    payload->release();
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_BSCRoundTrip, OneByteSum, false)->Arg(20)->Arg(200)->Arg(247);
BENCHMARK_CAPTURE(BM_BSCRoundTrip, TwoByteSum, true)->Arg(20)->Arg(200)->Arg(247);

// A stream of 200-byte LAN frames arriving in reads of 256 bytes, as the client link reads them.
void BM_TCPStreamOfLanFrames(benchmark::State& state) {
    const size_t frameSize = 200;
    const size_t frames = 64;
    std::vector<uint8_t> stream;
    for (size_t f = 0; f < frames; f++) {
        std::vector<uint8_t> body = pattern(frameSize - 3);
        stream.push_back(0x26);
        stream.push_back(0x80);
        stream.push_back((uint8_t)(frameSize - 3));
        stream.insert(stream.end(), body.begin(), body.end());
    }
    std::vector<FData*> reads;
    for (size_t at = 0; at < stream.size(); at += 256) {
        size_t count = stream.size() - at < 256 ? stream.size() - at : 256;
        reads.push_back(new FData(stream.data() + at, (uint32_t)count));
    }
    TCPTokenizer* tokenizer = new TCPTokenizer();
    for (auto _ : state) {
        size_t cut = 0;
        for (FData* read : reads) {
            tokenizer->appendData(read);
            while (tokenizer->getNextToken() == TCPTokenizer::TT_MESSAGE) cut++;
        }
        if (cut != frames) {
            state.SkipWithError("wrong number of messages");
            break;
        }
        drainPool();
    }
    tokenizer->release();
    for (FData* read : reads) read->release();
    state.SetBytesProcessed((int64_t)(state.iterations() * stream.size()));
}
BENCHMARK(BM_TCPStreamOfLanFrames);

// The longest V.24 message: 128 fragments of 247 bytes into one coder, read out as one LAN message.
void BM_ReassembleLongestV24Message(benchmark::State& state) {
    const uint32_t pieces = CSTA3Layer5Coder::kMaxFragments;
    std::vector<uint8_t> payload = pattern(CSTA3Layer5Coder::kMaxV24Payload);
    std::vector<FData*> fragments;
    {
        CSTA3Layer5Coder sender;
        sender.inRaw(FData::dataWithBytes(payload.data(), (uint32_t)payload.size()));
        for (uint32_t i = 0; i < pieces; i++) fragments.push_back(FRetain<FData>(sender.outV24(i)));
        drainPool();
    }
    for (auto _ : state) {
        CSTA3Layer5Coder coder;
        for (FData* fragment : fragments) coder.inV24(fragment);
        FMutableData* lan = coder.outLan();
        if (!lan || lan->length() != payload.size() + 3) {
            state.SkipWithError("message not reassembled");
            break;
        }
        drainPool();
    }
    for (FData* fragment : fragments) fragment->release();
    state.SetBytesProcessed((int64_t)(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReassembleLongestV24Message);

} // namespace
