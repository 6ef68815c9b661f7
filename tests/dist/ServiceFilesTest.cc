// What `make install` puts in place for running the daemon as a service: the manual pages, both
// units and the sysusers file; and the checks an administrator's tools make of them (groff,
// systemd-analyze security, systemd-sysusers). A check whose tool is missing is skipped, saying so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "tests/dist/DistSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using distsupport::CommandResult;
using distsupport::haveTool;
using distsupport::run;
using testsupport::TempDir;
using testsupport::fileExists;
using testsupport::readFile;

// One `cmake --install` of this build into a temporary prefix, shared by the cases.
class ServiceFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix = new TempDir();
        install = new CommandResult(distsupport::installBuild(prefix->path(), ""));
    }
    static void TearDownTestSuite() {
        delete install;
        delete prefix;
        install = nullptr;
        prefix = nullptr;
    }
    static std::string installed(const std::string& relative) { return prefix->path() + "/" + relative; }

    static TempDir* prefix; // the install prefix
    static CommandResult* install;    // what the install said
};
TempDir* ServiceFilesTest::prefix = nullptr;
CommandResult* ServiceFilesTest::install = nullptr;

const char* const kManualPages[] = {"share/man/man8/quorvel.8", "share/man/man5/quorvel.conf.5",
                                    "share/man/man1/quorvel-client.1", "share/man/man1/quorvel-pbxsim.1"};
const char* const kUnits[] = {"lib/systemd/system/quorvel.service", "lib/systemd/system/quorvel@.service"};

TEST_F(ServiceFilesTest, InstallPutsPagesUnitsAndUserInPlace) {
    ASSERT_EQ(install->status, 0) << install->output;
    std::vector<std::string> files = {"sbin/quorvel", "bin/quorvel-client", "bin/quorvel-pbxsim",
                                      "lib/quorvel/quorvel_status.so", "lib/sysusers.d/quorvel.conf",
                                      "etc/quorvel/quorvel.conf"};
    files.insert(files.end(), std::begin(kManualPages), std::end(kManualPages));
    files.insert(files.end(), std::begin(kUnits), std::end(kUnits));
    for (const std::string& file : files) EXPECT_TRUE(fileExists(installed(file))) << file;
}

// Every page the install puts in place, by its path under the prefix.
std::vector<std::string> installedPages(const std::string& prefixPath) {
    std::vector<std::string> pages;
    const std::string root = prefixPath + "/share/man";
    if (!std::filesystem::is_directory(root)) return pages;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) pages.push_back(entry.path().string());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

// "name(section)" of an installed page's path, as SEE ALSO names it.
std::string pageReference(const std::string& path) {
    std::string file = std::filesystem::path(path).filename().string();
    size_t dot = file.rfind('.');
    return file.substr(0, dot) + "(" + file.substr(dot + 1) + ")";
}

// The pages one page names in its SEE ALSO section, as "name(section)".
std::set<std::string> seeAlso(const std::string& page) {
    std::set<std::string> references;
    size_t section = page.find("\n.SH SEE ALSO\n");
    if (section == std::string::npos) return references;
    size_t end = page.find("\n.SH ", section + 1);
    const std::string text = page.substr(section, end == std::string::npos ? std::string::npos : end - section);
    const std::regex reference("\n\\.BR ([^ ]+) \\(([0-9])\\)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reference); it != std::sregex_iterator(); ++it) {
        references.insert(std::regex_replace((*it)[1].str(), std::regex("\\\\-"), "-") + "(" + (*it)[2].str() + ")");
    }
    return references;
}

TEST_F(ServiceFilesTest, ManualPagesAreCleanForTheFormatter) {
    std::string check;
    if (haveTool("groff")) check = "groff -man -ww -z ";
    else if (haveTool("mandoc")) check = "mandoc -Tlint ";
    else GTEST_SKIP() << "neither groff nor mandoc is installed: manual pages not checked";
    const std::vector<std::string> pages = installedPages(prefix->path());
    EXPECT_GE(pages.size(), std::size(kManualPages));
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        CommandResult lint = run(check + page);
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.output, ""); // any warning fails
    }
}

// The daemon's page leads to every other page; a page that names another of ours in SEE ALSO finds
// it installed, and is named by it in turn.
TEST_F(ServiceFilesTest, ManualPagesReferToEachOtherBothWays) {
    std::map<std::string, std::set<std::string>> references; // by page, what its SEE ALSO names
    for (const std::string& page : installedPages(prefix->path())) {
        references[pageReference(page)] = seeAlso(readFile(page));
    }
    ASSERT_EQ(references.count("quorvel(8)"), 1u);
    const std::set<std::string>& fromDaemon = references["quorvel(8)"];
    for (const auto& entry : references) {
        if (entry.first == "quorvel(8)") continue;
        EXPECT_EQ(fromDaemon.count(entry.first), 1u) << entry.first;
    }
    for (const auto& [page, named] : references) {
        SCOPED_TRACE(page);
        for (const std::string& other : named) {
            if (other.rfind("quorvel", 0) != 0) continue; // the system's own pages
            ASSERT_EQ(references.count(other), 1u) << other << " is not installed";
            EXPECT_EQ(references[other].count(page), 1u) << other << " does not name " << page;
        }
    }
}

// quorvel(8), as installed, explains every coded line the daemon and its modules can write.
TEST_F(ServiceFilesTest, ManualPageExplainsEveryLogCode) {
    const std::regex coded("\\((ERR|WRN)[0-9]{4}\\)");
    std::set<std::string> codes;
    for (const char* folder : {"app", "config", "runloop", "pbx", "client", "relay", "modules"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::string(QUORVEL_SOURCE_DIR) + "/" + folder)) {
            const std::string text = readFile(entry.path().string());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), coded); it != std::sregex_iterator(); ++it) {
                codes.insert(it->str().substr(1, 7));
            }
        }
    }
    ASSERT_FALSE(codes.empty());
    const std::string page = readFile(installed(kManualPages[0]));
    ASSERT_FALSE(page.empty());
    for (const std::string& code : codes) {
        EXPECT_TRUE(std::regex_search(page, std::regex("\n\\.BR? (.*[\" ])?" + code + "[\" \n]"))) << code;
    }
}

// The settings the service relies on, as the administrator reads them in the installed units. They
// name the daemon and the configuration where this install put them (under its prefix).
TEST_F(ServiceFilesTest, UnitsStartOneDaemonPerLineAsQuorvelUnderNotifyAndWatchdog) {
    const std::string sbin = prefix->path() + "/sbin";
    const std::string sysconf = prefix->path() + "/etc";
    struct Case {
        const char* unit; // installed unit
        std::string line; // a whole line it must hold
    } cases[] = {
        {kUnits[0], "ExecStart=" + sbin + "/quorvel -c " + sysconf + "/quorvel/quorvel.conf -svcId quorvel/quorvel"},
        {kUnits[0], "LogsDirectory=quorvel"},
        {kUnits[0], "RuntimeDirectory=quorvel"},
        {kUnits[0], "WorkingDirectory=/var/lib/quorvel"},
        {kUnits[1], "ExecStart=" + sbin + "/quorvel -c " + sysconf + "/quorvel/%i.conf -svcId quorvel/%i"},
        {kUnits[1], "LogsDirectory=quorvel/%i"},
        {kUnits[1], "RuntimeDirectory=quorvel/%i"},
        {kUnits[1], "WorkingDirectory=/var/lib/quorvel/%i"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_NE(("\n" + readFile(installed(c.unit))).find("\n" + c.line + "\n"), std::string::npos) << c.line;
    }
    for (const char* unit : kUnits) {
        SCOPED_TRACE(unit);
        const std::string text = "\n" + readFile(installed(unit));
        for (const char* line : {"Type=notify", "WatchdogSec=30", "Restart=on-failure", "RestartPreventExitStatus=78",
                                 "ExecReload=/bin/kill -HUP $MAINPID",
                                 "TimeoutStopSec=90", "User=quorvel",
                                 "SupplementaryGroups=dialout", "DevicePolicy=closed", "MemoryDenyWriteExecute=yes",
                                 "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"}) {
            EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << line;
        }
        EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z_]+@"))) << "a placeholder was left unconfigured";
    }
}

// "OK" in systemd's own measure: an exposure of 2.5 or less. The figures are printed.
TEST_F(ServiceFilesTest, UnitsExposureIsAtMostTwoAndAHalf) {
    if (!haveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed: exposure not measured";
    const std::regex overall("Overall exposure level for [^:]+: ([0-9]+\\.[0-9]+)");
    for (const char* unit : kUnits) {
        SCOPED_TRACE(unit);
        CommandResult analysis = run("systemd-analyze security --no-pager --offline=yes " + installed(unit));
        std::smatch match;
        if (!std::regex_search(analysis.output, match, overall)) {
            GTEST_SKIP() << "this systemd-analyze cannot analyse a unit file offline: " << analysis.output;
        }
        double exposure = std::stod(match[1]);
        std::printf("exposure of %s: %.1f\n", unit, exposure);
        RecordProperty(unit, match[1]);
        EXPECT_LE(exposure, 2.5) << analysis.output;
    }
}

TEST_F(ServiceFilesTest, SysusersMakesTheUserAMemberOfDialout) {
    if (!haveTool("systemd-sysusers")) GTEST_SKIP() << "systemd-sysusers is not installed: user file not checked";
    TempDir root;
    CommandResult made = run("mkdir -p " + root.path() + "/etc && systemd-sysusers --root=" + root.path() + " " +
                   installed("lib/sysusers.d/quorvel.conf"));
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_TRUE(std::regex_search(readFile(root.file("etc/passwd")),
                                  std::regex("(^|\n)quorvel:x:[0-9]+:[0-9]+:[^:]*:[^:]*:/usr/sbin/nologin\n")));
    EXPECT_TRUE(std::regex_search(readFile(root.file("etc/group")), std::regex("(^|\n)dialout:x:[0-9]+:quorvel\n")));
}

} // namespace
