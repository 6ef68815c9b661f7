#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "capture/CaptureFile.h"
#include "tests/capture/PcapngBlocks.h"
#include "tests/support/TestSupport.h"

using capturetest::blocksOf;
using capturetest::Bytes;
using capturetest::segmentOf;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;
using Direction = CaptureStream::Direction;

namespace {

const uint64_t kTime = 1700000000000000; // microseconds since 1970
const size_t kOpening = 64 + 3 * 72;     // header blocks, then three empty segments of 72 bytes
const size_t kMessage = 8;               // bytes of each test message
const size_t kPacket = 32 + 40 + kMessage; // its enhanced packet block

Bytes bytesOfFile(const std::string& path) {
    std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

// A message whose bytes all carry its number, so that a file tells which messages it holds.
Bytes message(int number) {
    return Bytes(kMessage, (uint8_t)number);
}

bool append(CaptureFile& file, int number) {
    Bytes m = message(number);
    return file.append(Direction::PbxToClient, kTime + (uint64_t)number, m.data(), m.size());
}

// The numbers of the messages in a capture file; -1 when it does not start with the two header
// blocks and a handshake or holds a block that is not whole.
std::vector<int> messagesIn(const std::string& path) {
    std::vector<capturetest::Block> blocks = blocksOf(bytesOfFile(path));
    if (blocks.size() < 5 || blocks[0].type != 0x0A0D0D0A || blocks[1].type != 1) return {-1};
    std::vector<int> numbers;
    for (size_t i = 2; i < blocks.size(); i++) {
        if (!blocks[i].wellFormed || blocks[i].type != 6) return {-1};
        Bytes payload = segmentOf(blocks[i]).payload;
        if (i < 5) {
            if (!payload.empty()) return {-1};
        } else {
            numbers.push_back(payload.empty() ? -1 : payload[0]);
        }
    }
    return numbers;
}

} // namespace

TEST(CaptureFile, StartsWithTheHeaderAndWritesEachPacketAtOnce) {
    TempDir dir;
    std::string path = dir.file("relay.pcapng");
    CaptureFile file(path, 0, 1);
    ASSERT_TRUE(file.start(kTime));
    EXPECT_EQ(bytesOfFile(path).size(), kOpening);
    EXPECT_EQ(messagesIn(path), std::vector<int>{});
    for (int n = 1; n <= 3; n++) {
        ASSERT_TRUE(append(file, n));
        // Nothing waits in a buffer: a reader following the file has the block already.
        EXPECT_EQ(bytesOfFile(path).size(), kOpening + (size_t)n * kPacket);
    }
    EXPECT_EQ(messagesIn(path), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(file.size(), kOpening + 3 * kPacket);
    EXPECT_EQ(file.takeFailure(), 0);
}

TEST(CaptureFile, StartKeepsTheLastRunsFileAsTheNewestBackup) {
    TempDir dir;
    std::string path = dir.file("relay.pcapng");
    testsupport::writeFile(path, "last run");
    testsupport::writeFile(dir.file("relay-last1.pcapng"), "run before");
    CaptureFile file(path, 0, 2);
    ASSERT_TRUE(file.start(kTime));
    EXPECT_EQ(readFile(dir.file("relay-last1.pcapng")), "last run");
    EXPECT_EQ(readFile(dir.file("relay-last2.pcapng")), "run before");
    EXPECT_EQ(messagesIn(path), std::vector<int>{});
}

TEST(CaptureFile, RotatesBeforeAPacketWouldPassTheMaximum) {
    struct Case {
        int backups;
        std::vector<std::vector<int>> files; // messages of the file, then of -last1, -last2...
    };
    // Two packets fill a file; seven messages make four files, of which the backups are kept.
    const Case cases[] = {
        {0, {{7}}},
        {1, {{7}, {5, 6}}},
        {2, {{7}, {5, 6}, {3, 4}}},
        {5, {{7}, {5, 6}, {3, 4}, {1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backups);
        TempDir dir;
        std::string path = dir.file("relay.pcapng");
        CaptureFile file(path, kOpening + 2 * kPacket, c.backups);
        ASSERT_TRUE(file.start(kTime));
        for (int n = 1; n <= 7; n++) ASSERT_TRUE(append(file, n));
        for (size_t i = 0; i < c.files.size(); i++) {
            std::string name = i == 0 ? path : dir.file("relay-last" + std::to_string(i) + ".pcapng");
            SCOPED_TRACE(name);
            EXPECT_EQ(messagesIn(name), c.files[i]);
            EXPECT_LE(bytesOfFile(name).size(), kOpening + 2 * kPacket);
        }
        EXPECT_FALSE(fileExists(dir.file("relay-last" + std::to_string(c.files.size()) + ".pcapng")));
        EXPECT_EQ(file.takeFailure(), 0);
    }
}

TEST(CaptureFile, APacketLargerThanTheMaximumGetsAFileOfItsOwn) {
    TempDir dir;
    std::string path = dir.file("relay.pcapng");
    CaptureFile file(path, kOpening + kPacket - 1, 1);
    ASSERT_TRUE(file.start(kTime));
    ASSERT_TRUE(append(file, 1));
    ASSERT_TRUE(append(file, 2));
    EXPECT_EQ(messagesIn(path), std::vector<int>{2});
    EXPECT_EQ(messagesIn(dir.file("relay-last1.pcapng")), std::vector<int>{1});
}

TEST(CaptureFile, BackupNamesFollowTheLogs) {
    struct Case {
        std::string path;
        std::string backup2;
    };
    const Case cases[] = {
        {"/var/log/quorvel/relay.pcapng", "/var/log/quorvel/relay-last2.pcapng"},
        {"/var/log/quorvel/relay", "/var/log/quorvel/relay-last2"},
        {"/var/log/quorvel.d/relay", "/var/log/quorvel.d/relay-last2"}, // a dot in a folder's name is no extension
        {"relay.old.pcapng", "relay.old-last2.pcapng"},
    };
    for (const Case& c : cases) EXPECT_EQ(CaptureFile(c.path, 0, 2).backupName(2), c.backup2);
}

// A file that cannot be written costs the messages, never the caller: each failure is handed out
// once, and writing starts again with a whole header once the file can be had.
TEST(CaptureFile, WriteErrorsAreHandedOutOnceAndWritingResumes) {
    TempDir dir;
    std::string folder = dir.file("captures");
    std::string path = folder + "/relay.pcapng";
    CaptureFile file(path, kOpening + 2 * kPacket, 1);
    EXPECT_FALSE(file.start(kTime));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.takeFailure(), ENOENT);
    EXPECT_EQ(file.takeFailure(), 0);
    EXPECT_FALSE(append(file, 1));
    EXPECT_EQ(file.takeFailure(), 0); // still the same failure: not handed out again

    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_TRUE(append(file, 2));
    EXPECT_TRUE(append(file, 3));
    EXPECT_EQ(messagesIn(path), (std::vector<int>{2, 3}));
    EXPECT_EQ(file.takeFailure(), 0);

    // The folder goes while the file is open; the next rotation cannot make a new file.
    ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
    EXPECT_FALSE(append(file, 4));
    EXPECT_EQ(file.takeFailure(), ENOENT); // a new failure after writing worked
    EXPECT_EQ(file.takeFailure(), 0);
}

TEST(CaptureFile, APathThatIsAFolderIsReportedAndLeftAlone) {
    TempDir dir;
    std::string path = dir.file("relay.pcapng");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    CaptureFile file(path, 0, 1);
    EXPECT_FALSE(file.start(kTime));
    EXPECT_EQ(file.takeFailure(), EISDIR);
    EXPECT_FALSE(fileExists(dir.file("relay-last1.pcapng")));
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}
