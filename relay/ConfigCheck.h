// `quorvel --check-config`: reads the configuration the daemon would read and says what is wrong
// with it, without starting anything.
#pragma once

namespace ConfigCheck {
// Prints each problem on standard error as "file:line: message" (the file as it was named;
// "file: message" for the file as a whole, "warning: " before what does not make the file
// unusable) and answers the exit status: 0 when there is no problem, 1 otherwise.
int run();
} // namespace ConfigCheck
