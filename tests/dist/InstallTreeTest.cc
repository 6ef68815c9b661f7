// `make install` for the two prefixes administrators use, staged under DESTDIR as a package build
// does: every path the units and the manual pages name is in the tree, the daemon is in sbin and
// stripped, and nothing but the system's quorvel.conf sits ready to configure it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/dist/DistSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using distsupport::CommandResult;
using distsupport::InstallDirs;
using testsupport::TempDir;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::splitLines;

// The value of a unit's setting ("ExecStart"), the first line that sets it; empty when none does.
std::string unitValue(const std::string& unit, const std::string& key) {
    for (const std::string& line : splitLines(unit)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// The absolute paths a page names in its SYNOPSIS and FILES sections: the first argument of each
// .I, .IR and .B line there, groff's "\-" read as "-".
std::vector<std::string> pagePaths(const std::string& page) {
    std::vector<std::string> paths;
    bool inSection = false;
    for (const std::string& line : splitLines(page)) {
        if (line.rfind(".SH ", 0) == 0) inSection = line == ".SH SYNOPSIS" || line == ".SH FILES";
        std::smatch match;
        if (inSection && std::regex_search(line, match, std::regex("^\\.(I|IR|B) (/[^ \"]*)"))) {
            paths.push_back(std::regex_replace(match[2].str(), std::regex("\\\\-"), "-"));
        }
    }
    return paths;
}

// One install of this build with the prefix, into a DESTDIR of its own.
class InstallTreeTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dirs = distsupport::installDirs(prefix);
        ASSERT_FALSE(dirs.sysconf.empty()) << "CMake did not say where " << prefix << " installs";
        install = distsupport::installBuild(prefix, destdir.path());
        ASSERT_EQ(install.status, 0) << install.output;
    }
    // A path as the installed files name it, in the staged tree.
    std::string staged(const std::string& path) const { return destdir.path() + path; }
    std::string unit(const std::string& name) const {
        return readFile(staged(prefix + "/lib/systemd/system/" + name));
    }

    const std::string prefix = GetParam(); // the install prefix
    InstallDirs dirs;                       // what CMake gives that prefix
    TempDir destdir;                        // DESTDIR
    CommandResult install;                  // what the install said
};

TEST_P(InstallTreeTest, UnitsNameTheDaemonAndConfigurationWhereTheInstallPutThem) {
    struct Case {
        const char* unit;    // installed unit
        std::string command; // its whole ExecStart
    } cases[] = {
        {"quorvel.service", dirs.sbin + "/quorvel -c " + dirs.sysconf + "/quorvel/quorvel.conf -svcId quorvel/quorvel"},
        {"quorvel@.service", dirs.sbin + "/quorvel -c " + dirs.sysconf + "/quorvel/%i.conf -svcId quorvel/%i"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        const std::string text = unit(c.unit);
        EXPECT_EQ(unitValue(text, "ExecStart"), c.command);
        EXPECT_EQ(unitValue(text, "Documentation"), "man:quorvel(8) man:quorvel.conf(5)");
        EXPECT_EQ(unitValue(text, "RestartPreventExitStatus"), "78");
    }
    const std::vector<std::string> present = {
        dirs.sbin + "/quorvel",                           // ExecStart
        dirs.sysconf + "/quorvel/quorvel.conf",           // quorvel.service's -c
        dirs.sysconf + "/quorvel/",                       // where quorvel@line.service finds line.conf
        prefix + "/lib/sysusers.d/quorvel.conf",          // the user "quorvel" of User= and Group=
        dirs.man + "/man8/quorvel.8",                     // Documentation=
        dirs.man + "/man5/quorvel.conf.5",
    };
    for (const std::string& path : present) EXPECT_TRUE(std::filesystem::exists(staged(path))) << path;
    EXPECT_TRUE(std::filesystem::is_directory(staged(dirs.sysconf + "/quorvel/")));
    // The daemon finds its configuration through -c or the system's file, never beside itself.
    EXPECT_FALSE(std::filesystem::exists(staged(dirs.sbin + "/Default.conf")));
    EXPECT_FALSE(std::filesystem::exists(staged(prefix + "/bin/Default.conf")));
    EXPECT_FALSE(std::filesystem::exists(staged(prefix + "/bin/quorvel")));
}

// Paths under /run and /var are made by the units when the service starts, not installed.
TEST_P(InstallTreeTest, ManualPagesNameInstalledPaths) {
    size_t checked = 0;
    for (const char* page : {"/man8/quorvel.8", "/man5/quorvel.conf.5", "/man1/quorvel-client.1",
                             "/man1/quorvel-pbxsim.1"}) {
        SCOPED_TRACE(page);
        const std::string text = readFile(staged(dirs.man + page));
        ASSERT_FALSE(text.empty());
        EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z_]+@"))) << "a placeholder was left unconfigured";
        for (const std::string& path : pagePaths(text)) {
            if (path.rfind("/run/", 0) == 0 || path.rfind("/var/", 0) == 0) continue;
            EXPECT_TRUE(std::filesystem::exists(staged(path))) << path;
            checked++;
        }
    }
    EXPECT_GE(checked, 10u); // the configuration and its directory, module, units, sysusers, the recording
}

TEST_P(InstallTreeTest, InstalledDaemonIsStripped) {
    const std::set<std::string> built = distsupport::elfSectionNames(testsupport::daemonPath());
    const std::set<std::string> installed = distsupport::elfSectionNames(staged(dirs.sbin + "/quorvel"));
    EXPECT_EQ(built.count(".symtab"), 1u); // the check tells a stripped file from another
    EXPECT_EQ(installed.count(".text"), 1u);
    EXPECT_EQ(installed.count(".dynsym"), 1u); // what modules and the loader still need
    EXPECT_EQ(installed.count(".symtab"), 0u);
}

TEST_P(InstallTreeTest, InstallingAgainKeepsTheAdministratorsConfiguration) {
    const std::string configuration = staged(dirs.sysconf + "/quorvel/quorvel.conf");
    testsupport::writeFile(configuration, "serialDevice = /dev/ttyS1\n");
    CommandResult again = distsupport::installBuild(prefix, destdir.path());
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(readFile(configuration), "serialDevice = /dev/ttyS1\n");
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstallTreeTest, ::testing::Values("/usr", "/usr/local"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::regex_replace(std::string(info.param + 1), std::regex("/"), "_");
                         });

} // namespace
