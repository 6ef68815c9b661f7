// Fuzzes the CSTA walker and its summary line.
//
// Input: the layer-5 payload itself, so that the seeds are messages as they travel. Whatever the
// bytes, the walk ends and gives the same summary for a copy of them; the line is printable ASCII
// of bounded length, also with an operation name given that is not; it says "undecoded" exactly
// when the walk found a problem, and then shows the payload's first octets.
#include <string>
#include <vector>

#include "csta/CstaWalker.h"
#include "csta/InvokeNames.h"
#include "fuzz/FuzzSupport.h"

namespace {

const size_t kLongestLine = 512; // no message makes a longer line: names and shown octets are bounded

void checkLine(const std::string& line) {
    FUZZ_CHECK(!line.empty() && line.size() <= kLongestLine);
    for (char c : line) FUZZ_CHECK((unsigned char)c >= 0x20 && (unsigned char)c <= 0x7E);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    csta::CstaSummary summary = csta::CstaWalker::walk(data, size);
    std::string line = summary.text();
    checkLine(line);
    checkLine(summary.text("make\x01\x7f\xff"));

    bool undecoded = summary.kind == csta::CstaSummary::UNDECODED;
    FUZZ_CHECK(undecoded == !summary.problem.empty());
    FUZZ_CHECK(undecoded == (line.compare(0, 10, "undecoded ") == 0));
    FUZZ_CHECK(summary.size == size);
    size_t shown = size < csta::CstaSummary::kHeadOctets ? size : csta::CstaSummary::kHeadOctets;
    FUZZ_CHECK(summary.head == std::vector<uint8_t>(data, data + shown));
    if (!undecoded) FUZZ_CHECK(summary.hasInvokeId || summary.kind == csta::CstaSummary::REJECT);

    // Read-only and deterministic: a copy gives the same line.
    std::vector<uint8_t> copy(data, data + size);
    FUZZ_CHECK(csta::CstaWalker::walk(copy.data(), copy.size()).text() == line);

    // An invoke remembered is named by an answer with its id, once.
    csta::InvokeNames names;
    names.invoked(summary);
    csta::CstaSummary answer;
    answer.kind = csta::CstaSummary::RETURN_ERROR;
    answer.hasInvokeId = summary.hasInvokeId;
    answer.invokeId = summary.invokeId;
    std::string name = names.answered(answer);
    FUZZ_CHECK(name.empty() || name == summary.operationName);
    FUZZ_CHECK(names.answered(answer).empty());
    return 0;
}
