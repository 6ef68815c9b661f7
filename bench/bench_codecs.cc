// Throughput of the line codecs: payload bytes per second through framing and tokenizing, the
// client stream cutter, and the reassembly of the longest fragmented message; and what a frame
// costs when the line hands it over a byte per read instead of in one read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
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

double threadSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// The reads of one frame as the PBX link hands them over: appendData, then tokens until TT_PENDING.
// The read buffer is reused, as the link reuses its own. True when the frame's message came out.
bool feedFrame(BSCTokenizer* tokenizer, const std::vector<uint8_t>& frame, size_t perRead, FMutableData* read) {
    bool taken = false;
    for (size_t at = 0; at < frame.size(); at += perRead) {
        read->setLength(0);
        read->appendBytes(frame.data() + at, (uint32_t)std::min(perRead, frame.size() - at));
        tokenizer->appendData(read);
        int32_t token;
        while ((token = tokenizer->getNextToken()) != BSCTokenizer::TT_PENDING) {
            taken = taken || token == BSCTokenizer::TT_MESSAGE;
        }
    }
    return taken;
}

// A frame of a 1,000-byte payload in reads of range(0) bytes. The counter "vs_one_read" is the cost
// of one frame against the same frame in a single read, timed alike in the same run; a scan that
// started again on every read would grow with the square of the frame. "ns_per_extra_read" is what
// each read beyond the first adds (its appendData and getNextToken calls), the bytes being
// examined once either way.
void BM_BSCFrameInReads(benchmark::State& state, bool twoByteChecksum) {
    BSCTokenizer* tokenizer = twoByteChecksum ? new A6BSCTokenizer() : new BSCTokenizer();
    FData* framed = tokenizer->frameMessage(FData::dataWithBytes(pattern(1000).data(), 1000));
    std::vector<uint8_t> frame(framed->bytes(), framed->bytes() + framed->length());
    FMutableData* read = new FMutableData();
    drainPool();
    size_t perRead = (size_t)state.range(0);
    // Processor time of this thread per frame, the best of a few batches: other work on the machine
    // neither slows a batch down nor lends it time.
    auto timeFrames = [&](size_t piece) {
        double best = 0;
        for (int batch = 0; batch < 5; batch++) {
            double start = threadSeconds();
            for (int i = 0; i < 400; i++) feedFrame(tokenizer, frame, piece, read);
            drainPool();
            double each = (threadSeconds() - start) / 400;
            if (batch == 0 || each < best) best = each;
        }
        return best;
    };
    for (auto _ : state) {
        if (!feedFrame(tokenizer, frame, perRead, read)) {
            state.SkipWithError("frame did not read back");
            break;
        }
        drainPool();
    }
    double pieces = timeFrames(perRead);
    double whole = timeFrames(frame.size());
    state.counters["vs_one_read"] = pieces / whole;
    // What each further read adds: the calls and appends of a read, the scan being shared.
    size_t reads = (frame.size() + perRead - 1) / perRead;
    if (reads > 1) state.counters["ns_per_extra_read"] = (pieces - whole) / (double)(reads - 1) * 1e9;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame.size());
    read->release();
    tokenizer->release();
}
BENCHMARK_CAPTURE(BM_BSCFrameInReads, OneByteSum, false)->Arg(1)->Arg(16)->Arg(1100);
BENCHMARK_CAPTURE(BM_BSCFrameInReads, TwoByteSum, true)->Arg(1)->Arg(16)->Arg(1100);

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

// The longest LAN message a client may send (31,616 payload bytes) arriving in reads of 256 bytes:
// a buffer that grew by exact appends would copy everything received so far on every read.
void BM_TCPLongestLanMessageInReads(benchmark::State& state) {
    const uint32_t payload = TCPTokenizer::kMaxPayload;
    std::vector<uint8_t> stream = pattern(payload + 3);
    stream[0] = TCPTokenizer::LAN_FRAME;
    stream[1] = (uint8_t)(TCPTokenizer::LAN_FLAG | (payload >> 8));
    stream[2] = (uint8_t)(payload & 0xFF);
    std::vector<FData*> reads;
    for (size_t at = 0; at < stream.size(); at += 256) {
        size_t count = std::min<size_t>(256, stream.size() - at);
        reads.push_back(new FData(stream.data() + at, (uint32_t)count));
    }
    for (auto _ : state) {
        TCPTokenizer* tokenizer = new TCPTokenizer(); // a fresh buffer each time, as for a new client
        size_t cut = 0;
        for (FData* read : reads) {
            tokenizer->appendData(read);
            while (tokenizer->getNextToken() == TCPTokenizer::TT_MESSAGE) cut++;
        }
        tokenizer->release();
        drainPool();
        if (cut != 1) {
            state.SkipWithError("message not cut whole");
            break;
        }
    }
    for (FData* read : reads) read->release();
    state.SetBytesProcessed((int64_t)(state.iterations() * stream.size()));
}
BENCHMARK(BM_TCPLongestLanMessageInReads);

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
