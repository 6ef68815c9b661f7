/*
 * Turns a record file into a list of exchanges, and a recorded PBX message into the pieces that
 * travel on the line. Loading walks the file once: a "D " line opens an exchange and each "U "
 * line joins the exchange opened last, so file order is what ties answers to requests. Hexadecimal
 * decoding and fragmenting both go through the daemon's own classes, which keeps the bytes in step
 * with its reading of the same data.
 */
#include "tools/pbxsim/Recording.h"

#include <cctype>
#include <cerrno>
#include <fstream>

#include "client/CSTA3Layer5Coder.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "tools/sim/ToolOptions.h"

namespace quorvelsim {

namespace {
// The bytes of a hexadecimal text, or false when it holds anything else.
bool decodeHex(const std::string& digits, Bytes& bytes) {
    // An empty text passes this loop, so a bare "D " line still opens an exchange.
    for (char c : digits) {
        if (!isxdigit((unsigned char)c)) return false;
    }
    // The daemon's own conversion, so that an odd count reads exactly as its playback reads it.
    FMutableData* data = FData::stringToData(FString::stringWithCString(digits.c_str()));
    bytes.assign(reinterpret_cast<const char*>(data->bytes()), data->length());
    return true;
}
}

bool Recording::load(const std::string& path, std::string& error) {
    _path = path;
    // A second load starts afresh instead of appending. After a failed load the exchanges read
    // before the bad line remain, so the result counts only on true.
    _exchanges.clear();
    _orphanAnswers = 0;
    _skippedLines = 0;
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read" + causeOf(errno);
        return false;
    }
    std::string text;
    size_t number = 0;
    while (std::getline(file, text)) {
        number++;
        if (!text.empty() && text.back() == '\r') text.pop_back(); // a file edited on another system
        // On a line shorter than two characters compare looks at what is there and finds no match,
        // so substr(2) below always starts within the text.
        bool request = text.compare(0, 2, "D ") == 0;
        bool answer = text.compare(0, 2, "U ") == 0;
        if (!request && !answer) {
            _skippedLines++;
            continue;
        }
        Bytes message;
        if (!decodeHex(text.substr(2), message)) {
            error = path + ":" + std::to_string(number) + ": not a hexadecimal message";
            return false;
        }
        if (request) {
            _exchanges.push_back(Exchange{message, {}, number});
        } else if (_exchanges.empty()) {
            _orphanAnswers++;
        } else {
            _exchanges.back().answers.push_back(message);
        }
    }
    return true;
}

std::vector<Bytes> v24Pieces(const Bytes& message) {
    const uint32_t header = CSTA3Layer5Coder::kHeaderSize;
    if (message.size() > header && (uint8_t)message[0] == CSTA3Layer5Coder::kSystemApplication &&
        ((uint8_t)message[1] & CSTA3Layer5Coder::kWholeMessage)) {
        // The length has 15 bits, high part first: bytes 0x81 0x2c give (0x01 << 8) | 0x2c = 300.
        uint32_t lanLength = (((uint8_t)message[1] & 0x7f) << 8) | (uint8_t)message[2];
        if (lanLength == message.size() - header && lanLength > CSTA3Layer5Coder::kFragmentSize) {
            CSTA3Layer5Coder coder;
            std::vector<Bytes> pieces;
            if (coder.inLan(FData::dataWithBytes(message.data(), (uint32_t)message.size()))) {
                uint32_t count = coder.howManyV24Fragments();
                for (uint32_t i = 0; i < count; i++) {
                    FMutableData* piece = coder.outV24(i);
                    if (!piece) break; // more than 128 fragments: cannot be counted on the line
                    pieces.emplace_back(reinterpret_cast<const char*>(piece->bytes()), piece->length());
                }
                // All fragments or none: an incomplete set is dropped and the message goes out
                // whole below.
                if (count && pieces.size() == count) return pieces;
            }
        }
    }
    return {message};
}

} // namespace quorvelsim
