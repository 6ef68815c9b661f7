// Recording the relayed traffic into record.txt and answering a client from such a recording.
#include "tests/e2e/E2eSupport.h"

#include <algorithm>

namespace e2e {
namespace {

using quorvelsim::lanMessage;
using quorvelsim::pattern;
using quorvelsim::v24Fragment;
using quorvelsim::v24Message;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

// Lower-case hexadecimal without blanks, as the record file holds messages.
std::string plainHex(const Bytes& bytes) {
    std::string text = toHex(bytes);
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// Every message in both directions becomes one line at once, in the order the messages pass:
// readable while the daemon runs. A message the PBX sends in fragments is recorded per fragment,
// as it crossed the PBX link, while the client gets it joined.
TEST_F(RelayTest, RecordModeWritesEveryMessageAsItPasses) {
    daemon.set("moduleTestCfg", "record");
    ASSERT_TRUE(startAndConnect());
    const std::string record = daemon.dir().file("record.txt");

    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 02 41 42");
    ASSERT_TRUE(line().sendData(fromHex("26 80 02 43 44")));
    EXPECT_EQ(toHex(client.read(5, kWait)), "26 80 02 43 44");
    EXPECT_EQ(nextFrame(line()), "ACK0");
    ASSERT_TRUE(line().sendData(fromHex("26 80 03 45 46 47")));
    EXPECT_EQ(toHex(client.read(6, kWait)), "26 80 03 45 46 47");
    EXPECT_EQ(nextFrame(line()), "ACK1");
    const std::string firstExchange = "D 2680024142\nU 2680024344\nU 268003454647\n";
    EXPECT_EQ(readFile(record), firstExchange);

    // A raw client frame is recorded without its header; fragments are recorded one by one.
    ASSERT_TRUE(client.send(fromHex("00 01 31")));
    EXPECT_EQ(nextFrame(line()), "DATA 31");
    Bytes first = v24Fragment(0x01, pattern(247)), last = v24Fragment(0x00, pattern(1, 0x30));
    ASSERT_TRUE(line().sendData(first));
    EXPECT_EQ(nextFrame(line()), "ACK0");
    ASSERT_TRUE(line().sendData(last));
    EXPECT_EQ(nextFrame(line()), "ACK1");
    EXPECT_EQ(client.read(251, kWait), lanMessage(pattern(247) + pattern(1, 0x30)));
    const std::string recorded = firstExchange + "D 31\nU " + plainHex(first) + "\nU " + plainHex(last) + "\n";
    EXPECT_EQ(readFile(record), recorded);

    ASSERT_TRUE(daemon.stop());
    EXPECT_EQ(readFile(record), recorded);

    // The recording answers the same requests in playback mode, without a PBX message.
    testsupport::RelayDaemon player;
    writeFile(player.dir().file("record.txt"), recorded);
    player.set("moduleTestCfg", "playback");
    ASSERT_TRUE(player.start());
    CstaClient replayClient;
    ASSERT_TRUE(player.connectClient(replayClient));
    ASSERT_TRUE(replayClient.send(fromHex("26 80 02 41 42")));
    EXPECT_EQ(toHex(replayClient.read(11, kWait)), "26 80 02 43 44 26 80 03 45 46 47");
    ASSERT_TRUE(replayClient.send(fromHex("00 01 31")));
    EXPECT_EQ(replayClient.read(251, kWait), lanMessage(pattern(247) + pattern(1, 0x30)));
    EXPECT_EQ(toHex(replayClient.readAvailable(kQuiet)), "");
    EXPECT_TRUE(player.stop());
}

// Only the exact text "record" records: "Record" relays normally and writes no file.
TEST_F(RelayTest, RecordWithCapitalRRelaysNormally) {
    daemon.set("moduleTestCfg", "Record");
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 02 41 42");
    ASSERT_TRUE(line().sendData(fromHex("26 80 02 43 44")));
    EXPECT_EQ(toHex(client.read(5, kWait)), "26 80 02 43 44");
    EXPECT_FALSE(fileExists(daemon.dir().file("record.txt")));
}

// A playback daemon without its recording cannot pair its links: it names the file it looked for
// and ends in order, never listening, as a failure.
TEST_F(RelayTest, PlaybackWithoutRecordingEndsInOrderWithStatus1) {
    daemon.set("moduleTestCfg", "playback");
    ASSERT_TRUE(daemon.start(false));
    ASSERT_TRUE(daemon.process().waitExit(kWait));
    EXPECT_EQ(daemon.process().exitStatus(), 1);
    EXPECT_EQ(daemon.sysLog(), "(ERR0028)Quorvel: Could not open " + daemon.dir().file("record.txt") +
                                   " for playback: 2 = No such file or directory\n"
                                   "Stopping all loaded modules\n");
    EXPECT_FALSE(client.connect(daemon.port(), kQuiet));
    EXPECT_TRUE(line().quietFor(kQuiet));
}

// How a recording answers one request after another; each request is the same message, since
// playback does not look at it.
struct PlaybackCase {
    const char* name;                   // for the test name
    std::string recording;              // content of record.txt
    std::vector<std::string> answers;   // what the client receives after each request, in hex
};

std::string longLine() {
    return "D 2680024142\nU " + plainHex(pattern(600)) + "\nU 2680024344\n";
}

// A message longer than one V.24 message is no layer-5 message to the client link, which sends
// all its bytes in raw frames (0x00, a length byte, at most 255 bytes each).
std::string longAnswer() {
    Bytes whole = pattern(600);
    return "00 ff " + toHex(whole.substr(0, 255)) + " 00 ff " + toHex(whole.substr(255, 255)) + " 00 5a " +
           toHex(whole.substr(510)) + " 26 80 02 43 44";
}

class PlaybackTest : public RelayTest, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(PlaybackTest, AnswersEachRequestFromTheRecording) {
    const PlaybackCase& playback = GetParam();
    writeFile(daemon.dir().file("record.txt"), playback.recording);
    daemon.set("moduleTestCfg", "playback");
    ASSERT_TRUE(startAndConnect());
    for (size_t i = 0; i < playback.answers.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
        const std::string& expected = playback.answers[i];
        if (expected.empty()) {
            EXPECT_EQ(toHex(client.readAvailable(kQuiet)), "");
        } else {
            EXPECT_EQ(toHex(client.read(fromHex(expected).size(), kWait)), expected);
            EXPECT_EQ(toHex(client.readAvailable(kQuiet)), ""); // and nothing more
        }
    }
    EXPECT_TRUE(line().quietFor(kQuiet)); // requests never reach the PBX
    EXPECT_TRUE(daemon.process().isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, PlaybackTest,
    ::testing::Values(
        // The first line is taken as the recording's opening request; each request gets the "U "
        // lines up to the next "D " line; other lines are skipped; once used up, nothing.
        PlaybackCase{"UpToTheNextRequest",
                     "D 2680024142\nU 2680024344\nnot a message\n\nU 2680024546\nD 2680024142\nU 2680024748\n",
                     {"26 80 02 43 44 26 80 02 45 46", "26 80 02 47 48", ""}},
        PlaybackCase{"EmptyFile", "", {"", ""}},
        // The opening line is consumed even when it is an answer.
        PlaybackCase{"AnswersOnly", "U 2680024142\nU 2680024344\nU 2680024546\n",
                     {"26 80 02 43 44 26 80 02 45 46", ""}},
        // A line of 1202 characters is read whole: the message is not cut in two.
        PlaybackCase{"MessageLongerThan510Bytes", longLine(), {longAnswer(), ""}}),
    [](const ::testing::TestParamInfo<PlaybackCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
