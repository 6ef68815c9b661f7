/*
 * Helpers shared by the tests: temporary directories, capture of standard error, whole-file
 * reading and writing, log stamp handling, and conversion between FData and standard containers.
 * TempDir and StderrCapture tie their cleanup to their lifetime; the rest are free functions.
 * StderrCapture redirects descriptor 2 of the whole process, so output from any code in it lands
 * in the capture file.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FData.h"
#include "foundation/FObject.h"

namespace testsupport {

TempDir::TempDir() {
    char pattern[] = "/tmp/quorvel-test-XXXXXX";
    char* made = mkdtemp(pattern);
    // When no directory could be made, /tmp itself is used.
    _path = made ? made : "/tmp";
}

TempDir::~TempDir() {
    // Only a directory made by the constructor has this prefix; the fallback "/tmp" does not match
    // and is left alone.
    if (_path.rfind("/tmp/quorvel-test-", 0) == 0) {
        std::string command = "rm -rf '" + _path + "'";
        if (system(command.c_str()) != 0) perror("rm");
    }
}

StderrCapture::StderrCapture() : _savedFd(-1) {
    char pattern[] = "/tmp/quorvel-stderr-XXXXXX";
    int fd = mkstemp(pattern);
    _file = pattern;
    // Text buffered before the capture must reach the old target before descriptor 2 is switched.
    fflush(stderr);
    _savedFd = dup(2);
    dup2(fd, 2);
    // Descriptor 2 now refers to the file by itself, so the first descriptor is no longer needed.
    close(fd);
}

StderrCapture::~StderrCapture() {
    // Puts standard error back and removes the file if no call of text() has done so.
    text();
}

std::string StderrCapture::text() {
    // The first call ends the capture: it restores descriptor 2, reads the file and deletes it.
    // _savedFd at -1 marks this as done, and later calls return the kept text.
    if (_savedFd >= 0) {
        fflush(stderr);
        dup2(_savedFd, 2);
        close(_savedFd);
        _savedFd = -1;
        _text = readFile(_file);
        unlink(_file.c_str());
    }
    return _text;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    // A final line end adds no empty line: "a\nb\n" gives "a" and "b", and an empty text gives no
    // lines.
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string stripTimeStamps(const std::string& text) {
    // Matches only at the start of the text or after a line end, and needs exactly six decimals:
    // "1.500000: up" becomes "up", while "1.5: up" stays.
    static const std::regex stamp("(^|\n)-?[0-9]+\\.[0-9]{6}: ");
    return std::regex_replace(text, stamp, "$1");
}

bool allLinesTimeStamped(const std::string& text) {
    static const std::regex stamp("^-?[0-9]+\\.[0-9]{6}: .*");
    // An empty text passes, as it has no lines; a blank line between others fails.
    for (const std::string& line : splitLines(text)) {
        if (!std::regex_match(line, stamp)) return false;
    }
    return true;
}

void drainPool() {
    if (currentPool) currentPool->drain();
}

FData* dataOf(const std::vector<uint8_t>& bytes) {
    return FData::dataWithBytes(bytes.data(), (uint32_t)bytes.size());
}

FData* dataOfText(const std::string& bytes) {
    return FData::dataWithBytes(bytes.data(), (uint32_t)bytes.size());
}

std::vector<uint8_t> bytesOf(FData* data) {
    // Null and empty data both give an empty vector, so a test that must tell them apart has to
    // check the pointer.
    if (!data) return {};
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

std::string textOf(FData* data) {
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

std::string localName(int fd) {
    struct sockaddr_in address;
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return "unknown";
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

} // namespace testsupport
