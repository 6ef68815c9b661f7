// The daemon as a process: command-line switches, the default configuration look-up and the
// signals. Until the relay has read its configuration, everything goes to standard error,
// time-stamped; afterwards Link.log in the log directory takes the frame's lines, and Sys.log
// takes the coded ones, which also go on to standard error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/DaemonProcess.h"

using namespace testsupport;

namespace {

const char* const kVersionBlock =
    "Comments          KestrovaQuorvel\n"
    "CompanyName       Kestrova Communications\n"
    "FileDescription   KestrovaQuorvel\n"
    "FileVersion       3.7.0.12\n"
    "InternalName      Tessaridium\n"
    "LegalCopyright    Copyright (C) the Quorvel authors. MIT License.\n"
    "OriginalFilename  Quorvel\n"
    "ProductName       KestrovaQuorvel\n"
    "ProductVersion    R20100126\n";

std::string usageText(const std::string& program) {
    return "Usage: " + program +
           " [options]\n"
           "\t-d run as daemon (fork)\n"
           "\t-c <config file> read this configuration file instead of Default.conf beside the executable (or, "
           "without one, the installed quorvel.conf)\n"
           "\t-loadModules <list> load these modules (names separated by \";\") instead of a configuration file\n"
           "\t-svcId <group/name> set serviceName to the text after the first \"/\"\n"
           "\t--check-config check the configuration file (the one -c names, or the default) and exit\n"
           "\t-v, --version print version information\n"
           "\t-?, -h, --help print this help\n";
}

// Puts this build's executable into the directory under the name "quorvel": a hard link where
// possible, a copy otherwise. Not a symbolic link: the daemon finds its directory through the
// kernel's link to the executable, which names the file a symbolic link points to.
bool placeExecutable(const std::string& directory) {
    std::string target = directory + "/quorvel";
    if (link(daemonPath().c_str(), target.c_str()) == 0) return true;
    std::string command = "cp '" + daemonPath() + "' '" + target + "'";
    return system(command.c_str()) == 0;
}

// The first line the frame writes once its signal handlers are in place (without "-c").
const char* const kLookingForDefault = "Did not get Conf-File via command-line, looking in binpath for default : ";

// A TCP port nobody listens on right now.
int unusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The daemon started from its own directory: this build's executable placed in a fresh temporary
// directory, so that the test controls what lies beside it.
class Daemon {
public:
    Daemon() : binary(bin.file("quorvel")) {
        if (!placeExecutable(bin.path())) ADD_FAILURE() << "cannot place " << binary;
        process.setProgram(binary);
        process.setArgument0(binary);
        process.setWorkingDirectory(work.path());
    }

    // A default configuration beside the executable with which the relay serves: the serial
    // device is only opened once a client connects, which these tests never do.
    void configure(const std::string& extra = "", bool withLogDir = true) {
        writeFile(bin.file("Default.conf"), "serialDevice = /dev/null\ncstaLinkPort = " +
                                                std::to_string(unusedPort()) + "\n" +
                                                (withLogDir ? "logDir = " + work.path() + "\n" : "") + extra);
    }

    bool start(const std::vector<std::string>& arguments = {}) { return process.start(arguments); }
    std::string err() { return stripTimeStamps(process.stderrText()); }
    std::string out() { return process.stdoutText(); }
    // The frame's lines once the relay has taken over the log channels.
    std::string linkLog() { return stripTimeStamps(readFile(work.file("Link.log"))); }
    bool waitForLinkLog(const std::string& text, size_t occurrences = 1) {
        return waitForFileText(work.file("Link.log"), text, 30, occurrences);
    }
    // Started and serving: the relay listens for its client.
    bool startServing(const std::vector<std::string>& arguments = {}) {
        configure();
        return start(arguments) && process.waitForStderr("Brumwel ready.\n");
    }

    // Sends SIGTERM and waits for the orderly end; true when it ended with status 0.
    bool terminate() {
        process.sendSignal(SIGTERM);
        return process.waitExit() && process.exitedNormally() && process.exitStatus() == 0;
    }

    TempDir bin;           // the executable's directory
    TempDir work;          // the working directory
    std::string binary;    // path of the link
    DaemonProcess process; // the running daemon
};

} // namespace

TEST(ProgramEntryTest, VersionAndUsageEndTheProcessAndTheFirstOneWins) {
    struct Case {
        std::vector<std::string> arguments; // the command line
        bool usage;                         // the usage text rather than the version block
        int status;                         // exit status
    };
    const Case cases[] = {
        {{"-v"}, false, 0},
        {{"--version"}, false, 0},
        {{"-?"}, true, 1},
        {{"-h"}, true, 0},
        {{"--help"}, true, 0},
        {{"-v", "-?"}, false, 0},
        {{"-?", "-v"}, true, 1},
        {{"-h", "-?"}, true, 0},
        {{"-?", "--help"}, true, 1},
        {{"--help", "--version"}, true, 0},
        {{"-d", "-v"}, false, 0}, // no fork: the "-d" before has no effect
        {{"-d", "-?"}, true, 1},
        {{"-d", "-h"}, true, 0},
        {{"-c", "x.conf", "-x", "-v"}, false, 0}, // nothing is said about "-x": the server never starts
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.arguments) line += a + " ";
        SCOPED_TRACE(line);
        DaemonProcess process;
        ASSERT_TRUE(process.start(c.arguments));
        ASSERT_TRUE(process.waitExit());
        ASSERT_TRUE(process.exitedNormally());
        EXPECT_EQ(c.status, process.exitStatus());
        EXPECT_EQ(c.usage ? usageText(daemonPath()) : kVersionBlock, process.stdoutText());
        EXPECT_EQ("", process.stderrText());
    }
}

TEST(ProgramEntryTest, UsageNamesTheProgramAsItWasCalled) {
    DaemonProcess process;
    process.setArgument0("relayd");
    ASSERT_TRUE(process.start({"-?"}));
    ASSERT_TRUE(process.waitExit());
    EXPECT_EQ(usageText("relayd"), process.stdoutText());
}

// A switch without its value, or an unusable -svcId value, ends the process at once as a failure.
TEST(ProgramEntryTest, MalformedSwitchesEndTheProcessWithTheirLine) {
    struct Case {
        std::vector<std::string> arguments; // the command line
        std::string line;                   // everything written to standard error
    };
    const std::string cLast =
        "(ASSERTION FAILED) FApplication: switch \"-c\" found on commandline but no further argument "
        "(Configuration File)\n. Killing process\n";
    const Case cases[] = {
        {{"-c"}, cLast},
        {{"-c", "a.conf", "-c"}, cLast},
        {{"-loadModules"},
         "(ASSERTION FAILED) FApplication: switch \"-loadModules\" found on commandline but no further "
         "argument\n. Killing process\n"},
        {{"-svcId"},
         "(ASSERTION FAILED) FApplication: switch \"-svcId\" found on commandline but no further argument\n. "
         "Killing process\n"},
        {{"-svcId", "abc"}, "(ASSERTION FAILED) FApplication: unparsable svcId value on commnad line\n. Killing process\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " ... " + c.arguments.back());
        Daemon daemon;
        ASSERT_TRUE(daemon.start(c.arguments));
        ASSERT_TRUE(daemon.process.waitExit());
        ASSERT_TRUE(daemon.process.exitedNormally());
        EXPECT_EQ(78, daemon.process.exitStatus()); // EX_CONFIG: a service manager does not restart it
        EXPECT_EQ(c.line, daemon.err());
        EXPECT_TRUE(allLinesTimeStamped(daemon.process.stderrText().substr(0, daemon.process.stderrText().find('\n'))));
        EXPECT_EQ("", daemon.out());
    }
}

TEST(ProgramEntryTest, ConfigurationFileAndModuleListExcludeEachOther) {
    Daemon daemon;
    writeFile(daemon.bin.file("given.conf"), "debugLevel = 1\n");
    ASSERT_TRUE(daemon.start({"-c", daemon.bin.file("given.conf"), "-loadModules", "absentModule"}));
    const std::string lines =
        "(ASSERTION FAILED) Command line parameters \"-c\" and \"-loadModules\" are mutually exclusive. Ignoring "
        "\"-c\"\n"
        "(ERR0040)Command line parameters \"-c\" and \"-loadModules\" are mutually exclusive. Ignoring \"-c\"\n";
    ASSERT_TRUE(daemon.process.waitForStderr("(ERR0040)"));
    EXPECT_TRUE(daemon.terminate());
    std::string err = daemon.err();
    EXPECT_NE(std::string::npos, err.find(lines)) << err;
    // Neither the given file nor the default one is read.
    EXPECT_EQ(std::string::npos, err.find("given.conf", err.find("(ERR0040)"))) << err;
    EXPECT_EQ(std::string::npos, err.find(kLookingForDefault)) << err;
}

TEST(ProgramEntryTest, MissingDefaultConfigurationBesideTheExecutable) {
    Daemon daemon;
    ASSERT_TRUE(daemon.start());
    const std::string path = daemon.bin.file("Default.conf");
    // Without a file there is no serial device: the relay stops once it has set itself up, with
    // the status of a configuration to fix.
    ASSERT_TRUE(daemon.process.waitExit());
    ASSERT_TRUE(daemon.process.exitedNormally());
    EXPECT_EQ(78, daemon.process.exitStatus());
    std::string err = daemon.err();
    EXPECT_EQ(0u, err.find(kLookingForDefault + path + "\n"
                           "Did NOT find default Conf-File " + path + "; Using default values\n"
                           "(WRN0030)Did NOT find default Conf-File " + path + "; Using default values\n"))
        << err;
    EXPECT_NE(std::string::npos,
              err.find("(ASSERTION FAILED) FApplication: error while loading configuration file " + path + "\n."))
        << err;
    EXPECT_NE(std::string::npos,
              err.find("(ERR0026)Missing mandatory key \"serialDevice\" in Configuration File!Killing Process.\n"))
        << err;
}

TEST(ProgramEntryTest, DefaultConfigurationFoundBesideTheExecutable) {
    Daemon daemon;
    const std::string path = daemon.bin.file("Default.conf");
    daemon.configure("# found beside the executable\n");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.process.waitForStderr("Brumwel ready.\n"));
    EXPECT_TRUE(daemon.terminate());
    std::string err = daemon.err();
    EXPECT_EQ(0u, err.find(kLookingForDefault + path + "\nFound default Conf-File " + path + "\n")) << err;
    for (const char* absent : {"Did NOT find", "(WRN0030)", "error while loading", "Invalid logDir"}) {
        EXPECT_EQ(std::string::npos, err.find(absent)) << absent << "\n" << err;
    }
}

// Started by name through PATH from another working directory: the executable's own directory is
// still where Default.conf is read, and where the logs go when the file names no log directory.
TEST(ProgramEntryTest, StartedThroughTheSearchPath) {
    Daemon daemon;
    daemon.configure("", false);
    const std::string path = daemon.bin.file("Default.conf");
    daemon.process.setProgram("/usr/bin/env");
    daemon.process.setArgument0("env");
    ASSERT_TRUE(daemon.start({"PATH=" + daemon.bin.path() + ":/usr/bin:/bin", "quorvel"}));
    ASSERT_TRUE(daemon.process.waitForStderr("Brumwel ready.\n")) << daemon.err();
    EXPECT_TRUE(daemon.terminate());
    std::string err = daemon.err();
    EXPECT_EQ(0u, err.find(kLookingForDefault + path + "\nFound default Conf-File " + path + "\n")) << err;
    EXPECT_EQ(std::string::npos, err.find("Invalid logDir")) << err;
    EXPECT_NE(std::string::npos, readFile(daemon.bin.file("Sys.log")).find("Brumwel ready.\n"));
    EXPECT_NE(std::string::npos, readFile(daemon.bin.file("Link.log")).find("RouterApplication Created"));
    EXPECT_FALSE(fileExists(daemon.work.file("Sys.log")));
}

// Arguments no switch takes are passed over, one warning each, on standard error and in Sys.log;
// the value that follows -c, -loadModules or -svcId is no unknown argument.
TEST(ProgramEntryTest, UnknownArgumentsArePassedOverWithAWarning) {
    struct Case {
        std::vector<std::string> arguments; // the command line
        std::vector<std::string> ignored;   // the arguments named by the warnings, in order
    };
    const Case cases[] = {
        {{"-x", "--foreground", "extra"}, {"-x", "--foreground", "extra"}},
        {{"-svcId", "group/-x", "-svcid", "a/b"}, {"-svcid", "a/b"}},
        {{"-c", "@CONF@", "-c", "@CONF@", "-", ""}, {"-", ""}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (const std::string& argument : c.ignored) {
            expected += "(WRN0031)Ignoring unknown argument \"" + argument + "\"\n";
        }
        SCOPED_TRACE(expected);
        Daemon daemon;
        std::vector<std::string> arguments = c.arguments;
        for (std::string& argument : arguments) {
            if (argument == "@CONF@") argument = daemon.bin.file("Default.conf");
        }
        ASSERT_TRUE(daemon.startServing(arguments)) << daemon.err();
        ASSERT_TRUE(daemon.terminate());
        std::string warnings;
        for (const std::string& line : splitLines(daemon.err())) {
            if (line.find("(WRN0031)") != std::string::npos) warnings += line + "\n";
        }
        EXPECT_EQ(expected, warnings);
        std::string sys = stripTimeStamps(readFile(daemon.work.file("Sys.log")));
        EXPECT_NE(std::string::npos, sys.find(expected)) << sys;
        EXPECT_EQ(c.ignored.size(), countOccurrences(sys, "(WRN0031)")) << sys;
        EXPECT_EQ("", daemon.out());
    }
}

TEST(ProgramEntryTest, TheLastConfigurationSwitchWins) {
    Daemon daemon;
    const std::string second = daemon.bin.file("second.conf");
    ASSERT_TRUE(daemon.start({"-c", daemon.bin.file("first.conf"), "-c", second}));
    // Neither file exists: the one that counts is named, and the daemon ends at once as a
    // configuration an administrator must fix, instead of running on defaults nobody wrote.
    ASSERT_TRUE(daemon.process.waitExit());
    ASSERT_TRUE(daemon.process.exitedNormally());
    EXPECT_EQ(78, daemon.process.exitStatus());
    std::string err = daemon.err();
    EXPECT_NE(std::string::npos,
              err.find("(ERR0029)Cannot read configuration file " + second + ": 2 = No such file or directory\n"))
        << err;
    EXPECT_EQ(std::string::npos, err.find("first.conf")) << err;
    EXPECT_EQ(std::string::npos, err.find(kLookingForDefault)) << err;
    EXPECT_EQ(std::string::npos, err.find("RouterApplication")) << err; // nothing was started
}

// --check-config reads the file the daemon would read, names every problem with file and line
// (as the file was named), starts nothing, and ends 0 only for a file without problems; a serial
// device that is not there yet is only a warning.
TEST(ProgramEntryTest, CheckConfigNamesEveryProblemWithFileAndLine) {
    struct Case {
        std::string text;     // the configuration file
        int status;           // the exit status
        std::string problems; // standard error, for the file named "given.conf"
    };
    const Case cases[] = {
        {"serialDevice = /dev/null\ncstaLinkPrt = 2555\ncstaLinkPort = 12abc\nserialLogEnabled = maybe\n"
         "cstaClientAllow = \"127.0.0.1\nparity = Odd\ncstaClientAllow2 = x\n",
         1,
         "given.conf:2: unknown key \"cstaLinkPrt\" (did you mean cstaLinkPort?)\n"
         "given.conf:3: Invalid value for key: cstaLinkPort = 12abc; using default\n"
         "given.conf:4: Invalid value for key: serialLogEnabled = maybe; using default\n"
         "given.conf:5: value begins with \", but no terminating \" found\n"
         "given.conf:7: unknown key \"cstaClientAllow2\" (did you mean cstaClientAllow?)\n"},
        {"baudRate = 9600\ncstaClientAllow = \"10.0.0.0/8, nonsense\"\n", 1,
         "given.conf: Missing mandatory key \"serialDevice\"\n"
         "given.conf:2: Invalid entry in cstaClientAllow: nonsense; left out\n"},
        {"# a comment\nserialDevice = /dev/quorvel-not-plugged-in\nbaudRate = 19200\n", 0,
         "given.conf:2: warning: serial device /dev/quorvel-not-plugged-in not usable now: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Daemon daemon;
        writeFile(daemon.work.file("given.conf"), c.text);
        ASSERT_TRUE(daemon.start({"--check-config", "-c", "given.conf"}));
        ASSERT_TRUE(daemon.process.waitExit());
        EXPECT_EQ(c.status, daemon.process.exitStatus());
        EXPECT_EQ(c.problems, daemon.process.stderrText());
        EXPECT_EQ(c.status == 0 ? "given.conf: no problems found\n" : "", daemon.out());
        EXPECT_FALSE(fileExists(daemon.work.file("Sys.log"))); // nothing was started
    }
}

// Makes the child's standard error "the journal": JOURNAL_STREAM names its device and inode, as
// systemd sets it for a unit whose output goes to the journal.
void standardErrorIsTheJournal() {
    struct stat info;
    if (fstat(STDERR_FILENO, &info) != 0) return;
    char stream[64];
    snprintf(stream, sizeof(stream), "%llu:%llu", (unsigned long long)info.st_dev, (unsigned long long)info.st_ino);
    setenv("JOURNAL_STREAM", stream, 1);
}

// On the journal each line carries its syslog priority, the lines of one message alike, and no
// time stamp of the daemon's; Sys.log keeps its own format.
TEST(ProgramEntryTest, LinesForTheJournalCarryTheirPriority) {
    Daemon failing;
    failing.process.setBeforeExec(standardErrorIsTheJournal);
    ASSERT_TRUE(failing.start({"-c"}));
    ASSERT_TRUE(failing.process.waitExit());
    EXPECT_EQ("<3>(ASSERTION FAILED) FApplication: switch \"-c\" found on commandline but no further argument "
              "(Configuration File)\n<3>. Killing process\n",
              failing.process.stderrText());

    Daemon serving;
    serving.process.setBeforeExec(standardErrorIsTheJournal);
    serving.configure("cstaLinkPrt = 1\n");
    ASSERT_TRUE(serving.start());
    ASSERT_TRUE(serving.process.waitForStderr("<6>Brumwel ready.\n"));
    ASSERT_TRUE(serving.process.waitForStderr("(WRN0015)"));
    EXPECT_TRUE(serving.terminate());
    std::string err = serving.process.stderrText();
    EXPECT_NE(std::string::npos, err.find("\n<4>(WRN0015)" + serving.bin.file("Default.conf") +
                                          ":4: unknown key \"cstaLinkPrt\" (did you mean cstaLinkPort?)\n"))
        << err;
    for (size_t start = 0; start < err.size(); start = err.find('\n', start) + 1) {
        EXPECT_TRUE(err.compare(start, 3, "<3>") == 0 || err.compare(start, 3, "<4>") == 0 ||
                    err.compare(start, 3, "<6>") == 0)
            << err.substr(start, err.find('\n', start) - start);
    }
    EXPECT_TRUE(allLinesTimeStamped(readFile(serving.work.file("Sys.log"))));
}

// A configuration file that opens but cannot be read is no configuration either.
TEST(ProgramEntryTest, AConfigurationFileThatCannotBeReadEndsTheDaemon) {
    Daemon daemon;
    ASSERT_TRUE(daemon.start({"-c", daemon.bin.path()}));
    ASSERT_TRUE(daemon.process.waitExit());
    EXPECT_EQ(78, daemon.process.exitStatus());
    EXPECT_NE(std::string::npos, daemon.err().find("(ERR0029)Cannot read configuration file " + daemon.bin.path() +
                                                   ": 21 = Is a directory\n"))
        << daemon.err();
}

// -svcId group/name: the service name is what follows the first "/"; the relay shows it among
// its settings once it has set itself up.
TEST(ProgramEntryTest, ServiceIdSetsTheServiceName) {
    Daemon daemon;
    ASSERT_TRUE(daemon.startServing({"-svcId", "abc/def/ghi"}));
    ASSERT_TRUE(daemon.waitForLinkLog("RouterApplication Created with following Configuration :\n"));
    EXPECT_TRUE(daemon.terminate());
    EXPECT_NE(std::string::npos, daemon.linkLog().find("\r\nserviceName : def/ghi\r\n")) << daemon.linkLog();
}

TEST(ProgramEntryTest, ExitSignalsEndTheServerInOrder) {
    struct Case {
        int signal;                         // sent once the server runs
        std::vector<std::string> arguments; // the command line
        std::string line;                   // the handler's line
    };
    const Case cases[] = {
        {SIGTERM, {}, "FApplication exit_server requested (15, SIGTERM)\n"},
        {SIGINT, {"-unknownSwitch"}, "FApplication exit_server requested (2, SIGINT)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Daemon daemon;
        ASSERT_TRUE(daemon.startServing(c.arguments));
        daemon.process.sendSignal(c.signal);
        ASSERT_TRUE(daemon.process.waitExit());
        ASSERT_TRUE(daemon.process.exitedNormally());
        EXPECT_EQ(0, daemon.process.exitStatus());
        // The request, then the relay stops its links and the modules, then the loop ends.
        EXPECT_NE(std::string::npos, daemon.linkLog().find(c.line)) << daemon.linkLog();
        std::string err = daemon.err();
        size_t shutdown = err.find("Server shutdown\n");
        EXPECT_NE(std::string::npos, shutdown) << err;
        EXPECT_NE(std::string::npos, err.find("Stopping all loaded modules\n", shutdown)) << err;
        EXPECT_EQ("", daemon.out());
    }
}

// SIGHUP reads the configuration again (the relay's reload is tested end to end); each one is
// taken, and the server goes on.
TEST(ProgramEntryTest, HangUpReadsTheConfigurationAgainAndTheServerGoesOn) {
    Daemon daemon;
    ASSERT_TRUE(daemon.startServing());
    daemon.process.sendSignal(SIGHUP);
    ASSERT_TRUE(daemon.process.waitForStderr("Configuration reloaded from "));
    daemon.process.sendSignal(SIGHUP);
    ASSERT_TRUE(daemon.process.waitForStderr("Configuration reloaded from ", 2));
    EXPECT_TRUE(daemon.process.isRunning());
    EXPECT_EQ(2u, countOccurrences(daemon.err(), ": nothing changed\n")) << daemon.err();
    EXPECT_EQ(2u, countOccurrences(daemon.linkLog(), "restart: ***Sig (1) caught: reading the configuration again.\n"))
        << daemon.linkLog();
    EXPECT_TRUE(daemon.terminate());
}

TEST(ProgramEntryTest, SignalsThatOnlyWriteTheirLines) {
    struct Case {
        int signal;           // sent to the running server
        std::string linkLine; // what it writes to Link.log
        std::string sysLine;  // what it writes to Sys.log and standard error
    };
    const Case cases[] = {
        {SIGALRM, "alarm_handler: ***SIGALRM (14) caught.\n", "(ERR0017)Signal caught: alarm_handler SIGALRM (14)\n"},
        {SIGURG, "timeout: ***Signal caught (23).\n", "(ERR0015)Signal caught: timeout 23\n"},
    };
    Daemon daemon;
    ASSERT_TRUE(daemon.startServing());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sysLine);
        daemon.process.sendSignal(c.signal);
        EXPECT_TRUE(daemon.process.waitForStderr(c.sysLine)) << daemon.err();
        EXPECT_TRUE(daemon.waitForLinkLog(c.linkLine)) << daemon.linkLog();
        EXPECT_TRUE(daemon.process.isRunning());
    }
    EXPECT_TRUE(daemon.terminate());
}

// The first SIGPIPE or SIGURG sets SIGPIPE to be ignored: a later SIGPIPE writes nothing.
TEST(ProgramEntryTest, AfterTheFirstTimeoutSignalBrokenPipesAreIgnored) {
    struct Case {
        int first;            // the first signal
        std::string linkLine; // its line in Link.log
    };
    const Case cases[] = {
        {SIGPIPE, "timeout: ***SIGPIPE caught.\n"},
        {SIGURG, "timeout: ***Signal caught (23).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkLine);
        Daemon daemon;
        ASSERT_TRUE(daemon.startServing());
        daemon.process.sendSignal(c.first);
        ASSERT_TRUE(daemon.process.waitForStderr("(ERR0015)")) << daemon.err();
        daemon.process.sendSignal(SIGPIPE);
        daemon.process.sendSignal(SIGHUP); // a marker: its lines follow whatever came before
        ASSERT_TRUE(daemon.process.waitForStderr("Configuration reloaded from "));
        EXPECT_TRUE(daemon.terminate()); // everything written is in the files now
        EXPECT_EQ(1u, countOccurrences(daemon.err(), "(ERR0015)")) << daemon.err();
        EXPECT_NE(std::string::npos, daemon.linkLog().find(c.linkLine)) << daemon.linkLog();
        EXPECT_EQ(c.first == SIGPIPE ? 1u : 0u, countOccurrences(daemon.linkLog(), "SIGPIPE caught")) << daemon.linkLog();
    }
}

TEST(ProgramEntryTest, FatalSignalsEndTheProcessWithStatusOne) {
    struct Case {
        int signal;       // sent to the running server
        const char* name; // as the line names it
    };
    const Case cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGUSR1, "SIGUSR1"},
                          {SIGUSR2, "SIGUSR2"}, {SIGQUIT, "SIGQUIT"}, {SIGABRT, "SIGABRT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        ASSERT_TRUE(daemon.startServing());
        // SIGSEGV and SIGBUS write their lines inside the handler: sent while the relay still writes
        // its configuration, they could meet the allocator in use. Wait until it serves.
        ASSERT_TRUE(daemon.waitForLinkLog("RouterApplication Created with following Configuration :\n"));
        daemon.process.sendSignal(c.signal);
        ASSERT_TRUE(daemon.process.waitExit());
        ASSERT_TRUE(daemon.process.exitedNormally()) << "ended by signal " << daemon.process.termSignal();
        EXPECT_EQ(1, daemon.process.exitStatus());
        EXPECT_NE(std::string::npos, daemon.linkLog().find(std::string("just_die: ***Signal caught (") + c.name +
                                                           "), exiting.\n"))
            << daemon.linkLog();
        EXPECT_NE(std::string::npos,
                  daemon.err().find("(ERR0018)Signal caught: just_die " + std::to_string(c.signal) + "\n"))
            << daemon.err();
    }
}

namespace {

// Makes this test process the reaper of its orphaned descendants for the life of the object, so
// that a daemon whose parent has gone can still be waited for.
class SubreaperScope {
public:
    SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// A child of this process (an orphan it has taken over included) that runs the executable, and
// the session it is in, from /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."; pid -1
// when there is none.
struct ChildProcess {
    pid_t pid;     // process number
    pid_t session; // its session's number
};
ChildProcess childRunning(const std::string& executable) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(entry.path().string() + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t parent = 0, group = 0, session = 0;
        if (!(fields >> state >> parent >> group >> session) || parent != getpid()) continue;
        std::error_code error; // the process may be gone meanwhile
        if (!std::filesystem::equivalent(entry.path() / "exe", executable, error)) continue;
        return {static_cast<pid_t>(std::stol(name)), session};
    }
    return {-1, -1};
}

} // namespace

TEST(ProgramEntryTest, DaemonSwitchForksAndTheParentReturnsAtOnce) {
    SubreaperScope reaper;
    Daemon daemon;
    daemon.configure();
    ASSERT_TRUE(daemon.start({"-d"}));
    pid_t parent = daemon.process.pid();
    ASSERT_TRUE(daemon.process.waitExit());
    EXPECT_TRUE(daemon.process.exitedNormally());
    EXPECT_EQ(0, daemon.process.exitStatus());

    // The child serves on with the same standard error (a file, not a terminal), as the leader of
    // a session of its own.
    bool served = daemon.process.waitForStderr("Brumwel ready.\n");
    EXPECT_TRUE(served);
    const ChildProcess child = childRunning(daemon.binary);
    ASSERT_GT(child.pid, 0);
    EXPECT_NE(parent, child.pid);
    EXPECT_EQ(child.pid, child.session);
    kill(child.pid, served ? SIGTERM : SIGKILL);
    int status = -1;
    pid_t ended = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ended = waitpid(child.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended <= 0) kill(child.pid, SIGKILL);
    ASSERT_EQ(child.pid, ended);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(daemon.waitForLinkLog("FApplication exit_server requested (15, SIGTERM)\n"));
}
