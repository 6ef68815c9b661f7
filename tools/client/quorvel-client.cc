// quorvel-client: sends CSTA messages given in hexadecimal to the relay and prints what comes back.
//
//   quorvel-client [-H host] [-p port] [-w seconds] [--lan] [--no-decode] [hex ...]
//
// Each hexadecimal argument (blanks allowed inside quotes) is one message, sent as given, or with
// --lan wrapped into the layer-5 LAN header (0x26, 0x80 | length high bits, length low bits).
// Without arguments, every line of standard input is such a message. Every message the relay
// sends back is printed on its own line, in hexadecimal, as it is cut from the stream. A line
// indented by two blanks follows each, the summary of its CSTA content
// ("  returnResult id=1 monitorStart crossRef=00000001"); --no-decode leaves the summaries out, for
// scripts that read only the hexadecimal lines.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netdb.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "client/TCPTokenizer.h"
#include "config/FCheckedNumber.h"
#include "csta/CstaWalker.h"
#include "csta/InvokeNames.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "tools/sim/ToolOptions.h"

using quorvelsim::failure;
using quorvelsim::misuse;

namespace {

struct Options {
    std::string host = "127.0.0.1";  // where the relay listens
    int port = 2555;                  // its "cstaLinkPort"
    double waitSeconds = 2.0;         // how long to wait for answers after the last message
    bool lan = false;                 // wrap each message into the LAN header
    bool decode = true;               // print the CSTA summary of each message under its hex line
    std::vector<std::vector<uint8_t>> messages; // from the command line, checked before connecting
};

void usage(FILE* out, const char* program) {
    fprintf(out,
            "Usage: %s [options] [hex ...]\n"
            "\n"
            "Sends each hexadecimal message to the relay and prints every message it sends back.\n"
            "Without hex arguments, each line of standard input is one message; end with Ctrl-D.\n"
            "\n"
            "  -H, --host HOST     where the daemon listens (default 127.0.0.1)\n"
            "  -p, --port PORT     its cstaLinkPort, 1 to 65535 (default 2555)\n"
            "  -w, --wait SECONDS  how long to wait for answers after the last message (default 2)\n"
            "      --lan           wrap each message into the layer-5 LAN header (26 8x xx)\n"
            "  -n, --no-decode     leave out the line printed under each message, indented: a\n"
            "                      one-line summary of its CSTA content (invoke id=1 monitorStart\n"
            "                      device=3001)\n"
            "  -h, --help          this text\n"
            "\n"
            "Exit status: 0 done; 1 the relay could not be reached, closed the connection, or a\n"
            "message was not hexadecimal; 2 the command line is wrong.\n"
            "\n"
            "Example: %s --lan 'a1 0c 02 01 01 02 01 15 30 04 80 02 12 34'\n",
            program, program);
}

// The bytes of a hexadecimal text; blanks, colons and commas between digits are ignored.
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes) {
    std::string digits;
    for (char c : text) {
        if (isxdigit((unsigned char)c)) digits += c;
        else if (!isspace((unsigned char)c) && c != ':' && c != ',') return false;
    }
    if (digits.empty() || digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back((uint8_t)strtol(digits.substr(i, 2).c_str(), nullptr, 16));
    return true;
}

// The text without its line end, for messages about a line of standard input.
std::string withoutLineEnd(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

bool parseSeconds(const char* text, double& value) {
    char* end = nullptr;
    double number = strtod(text, &end);
    if (end == text || *end || !(number >= 0) || number > 3600) return false;
    value = number;
    return true;
}

enum LongOption { OPT_LAN = 1000 };

const struct option kOptions[] = {
    {"host", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'p'},
    {"wait", required_argument, nullptr, 'w'},
    {"lan", no_argument, nullptr, OPT_LAN},
    {"decode", no_argument, nullptr, 'd'}, // the default; kept for scripts that ask for it
    {"no-decode", no_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Fills the options; -1 to go on, otherwise the exit status (after the message).
int parseOptions(int argc, char** argv, Options& options) {
    const char* program = argv[0];
    opterr = 0; // the conventions' own messages instead of getopt's
    int option;
    while ((option = getopt_long(argc, argv, ":H:p:w:dnh", kOptions, nullptr)) != -1) {
        int64_t port = 0;
        switch (option) {
        case 'H':
            if (!*optarg) return misuse(program, "invalid value for --host: (empty)", usage);
            options.host = optarg;
            break;
        case 'p':
            if (!parseCheckedNumber(optarg, 1, 65535, &port)) {
                return misuse(program, std::string("invalid value for --port: ") + optarg, usage);
            }
            options.port = (int)port;
            break;
        case 'w':
            if (!parseSeconds(optarg, options.waitSeconds)) {
                return misuse(program, std::string("invalid value for --wait: ") + optarg, usage);
            }
            break;
        case OPT_LAN: options.lan = true; break;
        case 'd': options.decode = true; break;
        case 'n': options.decode = false; break;
        case 'h': usage(stdout, program); return 0;
        default: return misuse(program, quorvelsim::optionProblem(option, argv), usage);
        }
    }
    for (int i = optind; i < argc; i++) {
        std::vector<uint8_t> bytes;
        if (!parseHex(argv[i], bytes)) return failure(program, std::string("not a hexadecimal message: ") + argv[i]);
        options.messages.push_back(bytes);
    }
    return -1;
}

std::string hexText(const uint8_t* bytes, size_t length) {
    std::string text;
    char pair[4];
    for (size_t i = 0; i < length; i++) {
        snprintf(pair, sizeof(pair), i ? " %02x" : "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Prints the summaries of --decode, naming each answer after the invoke it answers.
class Decoder {
public:
    explicit Decoder(bool enabled) : _enabled(enabled) {}

    // A message as sent: a LAN message ("26 8x xx"), a raw frame ("00 LL"), or whatever was given.
    void sent(const uint8_t* bytes, size_t length) {
        size_t header = length >= 3 && bytes[0] == TCPTokenizer::LAN_FRAME   ? 3
                        : length >= 2 && bytes[0] == TCPTokenizer::RAW_FRAME ? 2
                                                                              : 0;
        print(bytes + header, length - header, _ours, _theirs);
    }
    // A message as the tokenizer cuts it: a LAN message whole, a raw frame's payload alone.
    void received(const uint8_t* bytes, size_t length) {
        size_t header = length >= 3 && bytes[0] == TCPTokenizer::LAN_FRAME ? 3 : 0;
        print(bytes + header, length - header, _theirs, _ours);
    }

private:
    // Invokes go into the book of their side; answers take their name from the other side's.
    void print(const uint8_t* payload, size_t length, csta::InvokeNames& invokes, csta::InvokeNames& answered) {
        if (!_enabled) return;
        csta::CstaSummary summary = csta::CstaWalker::walk(payload, length);
        invokes.invoked(summary);
        printf("  %s\n", summary.text(answered.answered(summary)).c_str());
    }

    bool _enabled;              // --decode
    csta::InvokeNames _ours;    // invokes this client sent
    csta::InvokeNames _theirs;  // invokes the relay brought
};

// A connected descriptor, or -1 with the reason in `problem`.
int connectTo(const Options& options, std::string& problem) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    std::string port = std::to_string(options.port);
    int resolved = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0 || !found) {
        problem = "cannot find host " + options.host + ": " + gai_strerror(resolved);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        problem = "cannot connect to " + options.host + ":" + port + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// Sends one message; false with the reason in `problem` when the connection failed.
bool sendMessage(int fd, const Options& options, std::vector<uint8_t> bytes, Decoder& decoder, std::string& problem) {
    if (options.lan) {
        uint8_t header[3] = {0x26, (uint8_t)(0x80 | ((bytes.size() >> 8) & 0x7f)), (uint8_t)(bytes.size() & 0xff)};
        bytes.insert(bytes.begin(), header, header + 3);
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            problem = std::string("cannot send to the relay: ") + strerror(n < 0 ? errno : EPIPE);
            return false;
        }
        sent += (size_t)n;
    }
    printf("> %s\n", hexText(bytes.data(), bytes.size()).c_str());
    decoder.sent(bytes.data(), bytes.size());
    fflush(stdout);
    return true;
}

// Reads what is there and prints every whole message; false with the reason in `problem` once the
// relay closed the connection or reading failed.
bool receive(int fd, TCPTokenizer* tokenizer, Decoder& decoder, bool& received, std::string& problem) {
    uint8_t buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) return true;
    if (n == 0) {
        // Closed before anything came back: most likely another client is being served.
        problem = received ? "the relay closed the connection"
                           : "the relay closed the connection (it serves one client at a time: is another connected?)";
        return false;
    }
    if (n < 0) {
        problem = std::string("cannot read from the relay: ") + strerror(errno);
        return false;
    }
    received = true;
    tokenizer->appendData(FData::dataWithBytes(buffer, (uint32_t)n));
    while (tokenizer->getNextToken() == TCPTokenizer::TT_MESSAGE) {
        FData* message = tokenizer->message();
        printf("< %s\n", hexText(message->bytes(), message->length()).c_str());
        decoder.received(message->bytes(), message->length());
    }
    fflush(stdout);
    if (currentPool) currentPool->drain();
    return true;
}

double now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    const char* program = argv[0];
    Options options;
    int status = parseOptions(argc, argv, options);
    if (status >= 0) return status;
    std::string problem;
    int fd = connectTo(options, problem);
    if (fd < 0) return failure(program, problem);
    TCPTokenizer* tokenizer = new TCPTokenizer();
    Decoder decoder(options.decode);

    bool fromStdin = options.messages.empty();
    bool open = true;        // the connection works
    bool received = false;   // the relay has sent something
    bool badInput = false;   // a line of standard input was not hexadecimal
    for (const std::vector<uint8_t>& message : options.messages) {
        if (!(open = sendMessage(fd, options, message, decoder, problem))) break;
    }
    double deadline = fromStdin ? 0 : now() + options.waitSeconds;
    bool inputOpen = fromStdin;
    while (open && (inputOpen || now() < deadline)) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        if (inputOpen) FD_SET(0, &readable);
        double left = inputOpen ? 1.0 : deadline - now();
        if (left < 0) left = 0;
        struct timeval wait = {(time_t)left, (suseconds_t)((left - (time_t)left) * 1e6)};
        if (select(fd + 1, &readable, nullptr, nullptr, &wait) < 0) {
            if (errno == EINTR) continue;
            problem = std::string("cannot wait for the relay: ") + strerror(errno);
            open = false;
            break;
        }
        if (FD_ISSET(fd, &readable)) open = receive(fd, tokenizer, decoder, received, problem);
        if (open && inputOpen && FD_ISSET(0, &readable)) {
            char line[8192];
            std::vector<uint8_t> bytes;
            if (!fgets(line, sizeof(line), stdin)) {
                inputOpen = false;
                deadline = now() + options.waitSeconds;
            } else if (line[strspn(line, " \t\r\n")] == 0) {
                continue; // an empty line
            } else if (!parseHex(line, bytes)) {
                // Said and skipped, so that a typing error does not end the session; the exit
                // status still tells a script that not everything went out.
                fprintf(stderr, "%s: not a hexadecimal message: %s\n", program, withoutLineEnd(line).c_str());
                badInput = true;
            } else {
                open = sendMessage(fd, options, bytes, decoder, problem);
            }
        }
    }
    tokenizer->release();
    close(fd);
    if (!open) return failure(program, problem);
    return badInput ? quorvelsim::kExitFailure : 0;
}
