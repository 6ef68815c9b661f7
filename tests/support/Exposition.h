// A file in the Prometheus text format read back line by line, for the tests of the status module.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

// One sample line cut into its parts.
struct Sample {
    std::string name;   // metric name
    std::string labels; // the text between the braces
    std::string value;  // the value as written
};

// Every "# HELP" and "# TYPE" line and every sample; a line that is none of them, a family
// declared twice, or a sample outside the family declared last (samples of a family stay together
// under its TYPE; a histogram's are its name with "_bucket", "_sum" or "_count") fails the test.
struct Exposition {
    explicit Exposition(const std::string& text) {
        for (const std::string& line : splitLines(text)) {
            if (line.rfind("# HELP ", 0) == 0) {
                std::string rest = line.substr(7);
                help[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
            } else if (line.rfind("# TYPE ", 0) == 0) {
                std::string rest = line.substr(7);
                std::string name = rest.substr(0, rest.find(' '));
                EXPECT_EQ(types.count(name), 0u) << "family declared twice: " << name;
                types[name] = rest.substr(rest.find(' ') + 1);
                order.push_back(name);
            } else {
                size_t open = line.find('{');
                size_t close = line.find("} ");
                if (open == std::string::npos || close == std::string::npos || close < open) {
                    ADD_FAILURE() << "neither comment nor sample: " << line;
                    continue;
                }
                samples.push_back({line.substr(0, open), line.substr(open + 1, close - open - 1), line.substr(close + 2)});
                EXPECT_EQ(familyOf(samples.back().name), order.empty() ? "" : order.back())
                    << "sample outside its family: " << line;
            }
        }
    }
    // The family a sample name belongs to: the name, or a declared histogram's it extends.
    std::string familyOf(const std::string& name) const {
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            size_t length = strlen(suffix);
            if (name.size() <= length || name.compare(name.size() - length, length, suffix) != 0) continue;
            auto family = types.find(name.substr(0, name.size() - length));
            if (family != types.end() && family->second == "histogram") return family->first;
        }
        return types.count(name) ? name : "";
    }
    // The value of the sample with exactly these labels, or "absent".
    std::string value(const std::string& name, const std::string& labels) const {
        for (const Sample& sample : samples) {
            if (sample.name == name && sample.labels == labels) return sample.value;
        }
        return "absent";
    }

    std::map<std::string, std::string> help;  // family name to HELP text
    std::map<std::string, std::string> types; // family name to type
    std::vector<std::string> order;           // families in file order
    std::vector<Sample> samples;              // in file order
};

} // namespace testsupport
