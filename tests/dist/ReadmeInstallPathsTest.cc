// The README says where `make install` puts the daemon and its configuration for the two usual
// prefixes. Held here to what CMake computes for them, which is what the install uses, so that
// the text cannot drift from the installed units and pages.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/dist/DistSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using distsupport::InstallDirs;
using testsupport::readFile;
using testsupport::splitLines;

const char* const kPrefixes[] = {"/usr/local", "/usr"};

std::string readme() { return readFile(std::string(QUORVEL_SOURCE_DIR) + "/README.md"); }

// The cells of a Markdown table row, trimmed; the row is the one whose first cell starts with the text.
std::vector<std::string> tableRow(const std::string& text, const std::string& firstCell) {
    for (const std::string& line : splitLines(text)) {
        if (line.rfind("| " + firstCell, 0) != 0) continue;
        std::vector<std::string> cells;
        for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
            cells.push_back(std::regex_replace(line.substr(at, bar - at), std::regex("^ +| +$"), ""));
        }
        return cells;
    }
    return {};
}

TEST(ReadmeInstallPathsTest, TableGivesWhatCMakeComputesForEachPrefix) {
    const std::string text = readme();
    for (const char* prefix : kPrefixes) {
        SCOPED_TRACE(prefix);
        const InstallDirs dirs = distsupport::installDirs(prefix);
        ASSERT_FALSE(dirs.sysconf.empty());
        const std::vector<std::string> row = tableRow(text, "`" + std::string(prefix) + "`");
        ASSERT_EQ(row.size(), 3u) << "no row for this prefix";
        EXPECT_EQ(row[1], "`" + dirs.sbin + "/quorvel`");
        EXPECT_EQ(row[2], "`" + dirs.sysconf + "/quorvel/quorvel.conf`");
    }
}

// Every absolute path of the daemon or its configuration directory anywhere in the README is the
// one of either prefix.
TEST(ReadmeInstallPathsTest, EveryDaemonAndConfigurationPathIsThatOfAPrefix) {
    std::set<std::string> daemons, configurationDirs; // as CMake computes them
    for (const char* prefix : kPrefixes) {
        const InstallDirs dirs = distsupport::installDirs(prefix);
        daemons.insert(dirs.sbin + "/quorvel");
        configurationDirs.insert(dirs.sysconf + "/quorvel/");
    }
    const std::string text = readme();
    struct Case {
        const char* what;                // for the failure message
        std::regex path;                 // group 2: the path
        const std::set<std::string>& ok; // what it may be
    } cases[] = {
        {"daemon", std::regex("(^|[^\\w./-])((/[\\w.-]+)*/s?bin/quorvel)([^\\w-]|$)"), daemons},
        {"configuration", std::regex("(^|[^\\w./-])((/[\\w.-]+)*/etc/quorvel/)"), configurationDirs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), c.path); it != std::sregex_iterator(); ++it) {
            const std::string path = (*it)[2].str();
            EXPECT_EQ(c.ok.count(path), 1u) << path;
            found.insert(path);
        }
        EXPECT_EQ(found, c.ok); // both prefixes are stated
    }
}

} // namespace
