// Environment variables changed for one test case and put back afterwards.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// Sets (or, for null, removes) variables; the destructor restores what was there before. A
// program the case starts meanwhile inherits the changed environment.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
            if (it->present) setenv(it->name.c_str(), it->value.c_str(), 1);
            else unsetenv(it->name.c_str());
        }
    }

    void set(const char* name, const char* value) {
        const char* old = getenv(name);
        _saved.push_back({name, old ? old : "", old != nullptr});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }

private:
    struct Saved {
        std::string name;  // variable
        std::string value; // its value before
        bool present;      // it was set before
    };
    std::vector<Saved> _saved; // in the order they were changed
};

} // namespace testsupport
