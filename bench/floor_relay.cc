// The smallest relay of the daemon's line procedure, for the end-to-end benchmark: the floor that
// the daemon's round trip is measured against. One client on 127.0.0.1:<port>, the PBX on
// <device>; data frames with the one-byte sum, ACK0/ACK1 alternating, one frame in flight, ENQ
// answered, NAK resent. Whole layer-5 messages only (their V.24 and LAN forms are the same bytes).
// No timers, no logs, no framework: epoll, read and write.
//   floor_relay <port> <device>
#include <arpa/inet.h>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {
const char DLE = 0x10, STX = 0x02, ETX = 0x03, ENQ = 0x05, NAK = 0x15;

int pbx = -1, client = -1;          // the serial line and the client connection
std::string fromClient, fromPbx;    // bytes read and not yet cut into messages or frames
std::deque<std::string> toPbx;      // framed messages waiting; the front one is in flight when sent
bool inFlight = false;              // the front of toPbx was sent and awaits its acknowledgement
char nextAck = '0', lastAck = '1';  // the acknowledgement to send next, and the last one sent

void put(int fd, const std::string& bytes) {
    if (write(fd, bytes.data(), bytes.size()) < 0) exit(1);
}

std::string frame(const std::string& payload) {
    std::string out{DLE, STX};
    for (char c : payload) out.append(c == DLE ? 2 : 1, c);
    out += {DLE, ETX};
    unsigned char sum = 0;
    for (size_t i = 2; i < out.size(); i++) sum += (unsigned char)out[i];
    return out + (char)sum;
}

void sendNext() {
    if (!inFlight && !toPbx.empty()) put(pbx, toPbx.front()), inFlight = true;
}

// LAN frames (0x26, flags, length, body: sent whole) and raw frames (0x00, length, bytes: the
// bytes are sent) from the client; anything else throws the buffered bytes away.
void cutClientMessages() {
    while (!fromClient.empty()) {
        bool raw = fromClient[0] == 0;
        if (!raw && fromClient[0] != 0x26) fromClient.clear();
        size_t header = raw ? 2 : 3;
        if (fromClient.size() < header) break;
        size_t size = header + (unsigned char)fromClient[header - 1];
        if (fromClient.size() < size) break;
        toPbx.push_back(frame(fromClient.substr(raw ? 2 : 0, raw ? size - 2 : size)));
        fromClient.erase(0, size);
    }
    sendNext();
}

// Acknowledgements, enquiries, NAK and data frames from the PBX.
void cutPbxFrames() {
    for (;;) {
        if (fromPbx.empty()) return;
        if (fromPbx[0] == NAK) {
            fromPbx.erase(0, 1);
            if (inFlight) put(pbx, toPbx.front());
            continue;
        }
        if (fromPbx[0] != DLE) { fromPbx.erase(0, 1); continue; } // noise
        if (fromPbx.size() < 2) return;
        char kind = fromPbx[1];
        if (kind == '0' || kind == '1') {
            fromPbx.erase(0, 2);
            if (inFlight) toPbx.pop_front(), inFlight = false;
            sendNext();
        } else if (kind == ENQ) {
            fromPbx.erase(0, 2);
            put(pbx, std::string{DLE, lastAck});
        } else if (kind == STX) {
            std::string payload;
            size_t i = 2;
            for (; i + 1 < fromPbx.size(); i++) {
                if (fromPbx[i] != DLE) payload += fromPbx[i];
                else if (fromPbx[i + 1] == DLE) payload += DLE, i++;
                else break;
            }
            if (i + 2 >= fromPbx.size()) return; // DLE ETX and the sum not yet there
            std::string whole = fromPbx.substr(0, i + 3);
            fromPbx.erase(0, i + 3);
            if (frame(payload) != whole) { put(pbx, std::string(1, NAK)); continue; }
            put(pbx, std::string{DLE, nextAck});
            lastAck = nextAck, nextAck = nextAck == '0' ? '1' : '0';
            if (!payload.empty() && client >= 0) put(client, payload);
        } else {
            fromPbx.erase(0, 1);
        }
    }
}

void watch(int poller, int fd) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
}

bool readInto(int fd, std::string& buffer) {
    char bytes[4096];
    ssize_t n = read(fd, bytes, sizeof(bytes));
    if (n > 0) buffer.append(bytes, (size_t)n);
    return n > 0;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int listener = socket(AF_INET, SOCK_STREAM, 0), on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 1) != 0) return 1;
    pbx = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios line{};
    if (pbx < 0 || tcgetattr(pbx, &line) != 0) return 1;
    cfmakeraw(&line);
    tcsetattr(pbx, TCSANOW, &line);

    int poller = epoll_create1(0);
    watch(poller, listener);
    watch(poller, pbx);
    epoll_event ready[4];
    for (;;) {
        int n = epoll_wait(poller, ready, 4, -1);
        for (int i = 0; i < n; i++) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                int accepted = accept(listener, nullptr, nullptr);
                if (accepted < 0) continue;
                if (client >= 0) { close(accepted); continue; }
                watch(poller, client = accepted);
                toPbx.assign(1, frame("")); // the setup frame opens a new session
                inFlight = false, nextAck = '0', lastAck = '1';
                sendNext();
            } else if (fd == client) {
                if (readInto(client, fromClient)) cutClientMessages();
                else close(client), client = -1, fromClient.clear(); // epoll forgets a closed descriptor
            } else if (readInto(pbx, fromPbx)) {
                cutPbxFrames();
            }
        }
    }
}
