// Helpers shared by the tests: temporary directories, captured standard error, file contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class FData;

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path; // absolute path of the directory
};

// Redirects the process's standard error into a file until text() or the destructor.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text(); // stops capturing and returns what was written

private:
    int _savedFd;      // the original descriptor 2, -1 once restored
    std::string _file; // where the text went
    std::string _text; // the captured text once restored
};

std::string readFile(const std::string& path);           // empty when missing
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
std::vector<std::string> splitLines(const std::string& text); // without the line ends
// Removes the "%f: " time stamps of log lines, so that texts can be compared exactly.
std::string stripTimeStamps(const std::string& text);
// True when every line of the text starts with a "%f: " time stamp.
bool allLinesTimeStamped(const std::string& text);
// Drains the process-wide autorelease pool.
void drainPool();
// "address:port" of a connected IPv4 socket's own end, as its peer names it.
std::string localName(int fd);

// Byte buffers to and from what tests compare: an autoreleased FData of the bytes, and the
// bytes of an FData (none for null).
FData* dataOf(const std::vector<uint8_t>& bytes);
FData* dataOfText(const std::string& bytes);
std::vector<uint8_t> bytesOf(FData* data);
std::string textOf(FData* data);

} // namespace testsupport

namespace testsupport {
// Path of the daemon executable of this build.
inline std::string daemonPath() { return std::string(QUORVEL_BINARY_DIR) + "/quorvel"; }
} // namespace testsupport
