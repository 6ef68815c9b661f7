// quorvel-client: sends CSTA messages given in hexadecimal to the relay and prints what comes back.
//
//   quorvel-client [-h host] [-p port] [-w seconds] [--lan] [hex ...]
//
// Each hexadecimal argument (blanks allowed inside quotes) is one message, sent as given, or with
// --lan wrapped into the layer-5 LAN header (0x26, 0x80 | length high bits, length low bits).
// Without arguments, every line of standard input is such a message. Every message the relay
// sends back is printed on its own line, in hexadecimal, as it is cut from the stream.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "client/TCPTokenizer.h"
#include "foundation/FData.h"
#include "foundation/FString.h"

namespace {

struct Options {
    std::string host = "127.0.0.1"; // where the relay listens
    int port = 2555;                 // its "cstaLinkPort"
    double waitSeconds = 2.0;        // how long to wait for answers after the last message
    bool lan = false;                // wrap each message into the LAN header
    std::vector<std::string> messages; // hexadecimal texts from the command line
};

void usage(const char* program) {
    fprintf(stderr,
            "Usage: %s [-h host] [-p port] [-w seconds] [--lan] [hex ...]\n"
            "  Sends each hexadecimal message to the relay and prints every message it sends back.\n"
            "  Without hex arguments, each line of standard input is one message; end with Ctrl-D.\n"
            "  --lan      wrap each message into the layer-5 LAN header (26 8x xx)\n"
            "  -w seconds wait this long for answers after the last message (default 2)\n"
            "Example: %s --lan 'a1 0c 02 01 01 02 01 15 30 04 80 02 12 34'\n",
            program, program);
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        bool hasValue = i + 1 < argc;
        if (argument == "-h" && hasValue) options.host = argv[++i];
        else if (argument == "-p" && hasValue) options.port = atoi(argv[++i]);
        else if (argument == "-w" && hasValue) options.waitSeconds = atof(argv[++i]);
        else if (argument == "--lan") options.lan = true;
        else if (argument == "--help" || argument == "-?") return false;
        else if (!argument.empty() && argument[0] == '-') return false;
        else options.messages.push_back(argument);
    }
    return options.port > 0 && options.port < 65536;
}

// The bytes of a hexadecimal text; blanks, colons and commas between digits are ignored.
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes) {
    std::string digits;
    for (char c : text) {
        if (isxdigit((unsigned char)c)) digits += c;
        else if (!isspace((unsigned char)c) && c != ':' && c != ',') return false;
    }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back((uint8_t)strtol(digits.substr(i, 2).c_str(), nullptr, 16));
    return true;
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

int connectTo(const Options& options) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    std::string port = std::to_string(options.port);
    if (getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

bool sendMessage(int fd, const Options& options, const std::string& text) {
    std::vector<uint8_t> bytes;
    if (!parseHex(text, bytes)) {
        fprintf(stderr, "not a hexadecimal message: %s\n", text.c_str());
        return true; // skip it, go on with the next
    }
    if (options.lan) {
        uint8_t header[3] = {0x26, (uint8_t)(0x80 | ((bytes.size() >> 8) & 0x7f)), (uint8_t)(bytes.size() & 0xff)};
        bytes.insert(bytes.begin(), header, header + 3);
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    printf("> %s\n", hexText(bytes.data(), bytes.size()).c_str());
    fflush(stdout);
    return true;
}

// Reads what is there and prints every whole message; false once the relay closed the connection.
bool receive(int fd, TCPTokenizer* tokenizer) {
    uint8_t buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    tokenizer->appendData(FData::dataWithBytes(buffer, (uint32_t)n));
    while (tokenizer->getNextToken() == TCPTokenizer::TT_MESSAGE) {
        FData* message = tokenizer->message();
        printf("< %s\n", hexText(message->bytes(), message->length()).c_str());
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
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage(argv[0]);
        return 2;
    }
    int fd = connectTo(options);
    if (fd < 0) {
        fprintf(stderr, "cannot connect to %s:%d: %s\n", options.host.c_str(), options.port, strerror(errno));
        return 1;
    }
    TCPTokenizer* tokenizer = new TCPTokenizer();

    bool fromStdin = options.messages.empty();
    for (const std::string& text : options.messages) {
        if (!sendMessage(fd, options, text)) break;
    }
    double deadline = fromStdin ? 0 : now() + options.waitSeconds;
    bool open = true;
    bool inputOpen = fromStdin;
    while (open && (inputOpen || now() < deadline)) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        if (inputOpen) FD_SET(0, &readable);
        double left = inputOpen ? 1.0 : deadline - now();
        if (left < 0) left = 0;
        struct timeval wait = {(time_t)left, (suseconds_t)((left - (time_t)left) * 1e6)};
        if (select(fd + 1, &readable, nullptr, nullptr, &wait) < 0 && errno != EINTR) break;
        if (FD_ISSET(fd, &readable)) open = receive(fd, tokenizer);
        if (inputOpen && FD_ISSET(0, &readable)) {
            char line[8192];
            if (!fgets(line, sizeof(line), stdin)) {
                inputOpen = false;
                deadline = now() + options.waitSeconds;
            } else if (line[strspn(line, " \t\r\n")] != 0 && !sendMessage(fd, options, line)) {
                open = false;
            }
        }
    }
    if (!open) fprintf(stderr, "the relay closed the connection\n");
    tokenizer->release();
    close(fd);
    return 0;
}
