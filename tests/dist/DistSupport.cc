/*
 * Runs shell commands and hands back their output and status; asking CMake for directories and
 * installing the build both go through that one runner. Paths and names enter the command lines
 * unquoted, so they must hold no spaces or shell characters. The ELF reader stands apart: it loads
 * the whole file, picks the 32- or 64-bit layout from the class byte, and copies headers out in
 * host byte order.
 */
#include "tests/dist/DistSupport.h"

#include <cstdio>
#include <cstring>
#include <elf.h>
#include <sys/wait.h>

#include "tests/support/TestSupport.h"

namespace distsupport {

CommandResult run(const std::string& command) {
    CommandResult result{"", -1};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    // An exit code of 78 arrives as 78 * 256 = 19968 and is unpacked here; a shell ended by a
    // signal has none and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool haveTool(const char* name) {
    return run(std::string("command -v ") + name).status == 0;
}

InstallDirs installDirs(const std::string& prefix) {
    testsupport::TempDir dir;
    // A fixed library directory spares GNUInstallDirs the architecture it cannot know in a script.
    testsupport::writeFile(dir.file("dirs.cmake"),
                           "set(CMAKE_INSTALL_LIBDIR lib)\n"
                           "include(GNUInstallDirs)\n"
                           "message(NOTICE \"${CMAKE_INSTALL_FULL_SBINDIR}\\n${CMAKE_INSTALL_FULL_SYSCONFDIR}\\n"
                           "${CMAKE_INSTALL_FULL_MANDIR}\")\n");
    // The -D must precede -P for the script to see the prefix. NOTICE messages go to stderr, which
    // run() captures.
    CommandResult asked = run(std::string(QUORVEL_CMAKE) + " -DCMAKE_INSTALL_PREFIX=" + prefix + " -P " +
                              dir.file("dirs.cmake"));
    std::vector<std::string> lines = testsupport::splitLines(asked.output);
    // An extra line, such as a warning, would shift the directories, so any count but three is
    // refused.
    if (asked.status != 0 || lines.size() != 3) return {};
    return {lines[0], lines[1], lines[2]};
}

CommandResult installBuild(const std::string& prefix, const std::string& destdir) {
    return run((destdir.empty() ? "" : "DESTDIR=" + destdir + " ") + QUORVEL_CMAKE + " --install " +
               QUORVEL_BINARY_DIR + " --strip --prefix " + prefix);
}

namespace {
// Section names from an image of the file's class: the section header table, and the names in the
// section that e_shstrndx points to.
template <class FileHeader, class SectionHeader>
std::set<std::string> sectionNames(const std::string& image) {
    std::set<std::string> names;
    FileHeader file;
    if (image.size() < sizeof(file)) return names;
    memcpy(&file, image.data(), sizeof(file));
    auto section = [&](size_t index, SectionHeader& header) {
        // With e_shoff 1000 and 64-byte entries, header 3 starts at 1192 and needs an image of at
        // least 1256 bytes.
        size_t at = file.e_shoff + index * file.e_shentsize;
        if (file.e_shentsize < sizeof(header) || at + sizeof(header) > image.size()) return false;
        memcpy(&header, image.data() + at, sizeof(header));
        return true;
    };
    SectionHeader strings;
    if (!section(file.e_shstrndx, strings)) return names;
    for (size_t i = 0; i < file.e_shnum; i++) {
        SectionHeader header;
        // A truncated table gives no names rather than a partial set.
        if (!section(i, header)) return {};
        size_t at = strings.sh_offset + header.sh_name;
        if (at < image.size()) names.insert(std::string(image.c_str() + at)); // the text ends at a NUL
    }
    return names;
}
} // namespace

std::set<std::string> elfSectionNames(const std::string& path) {
    const std::string image = testsupport::readFile(path);
    if (image.size() < EI_NIDENT || image.compare(0, SELFMAG, ELFMAG) != 0) return {};
    if (image[EI_CLASS] == ELFCLASS64) return sectionNames<Elf64_Ehdr, Elf64_Shdr>(image);
    return sectionNames<Elf32_Ehdr, Elf32_Shdr>(image);
}

} // namespace distsupport
