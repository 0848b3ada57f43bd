// How a process ended, in the words every report and message uses.
#pragma once

#include <string>

namespace preflight {

// "SIGSEGV (signal 11)"; "signal (signal 99)" for a number without a name.
std::string signal_text(int signo);

// How a process with the raw wait status `status` ended, in words: "exit 3", "killed by
// SIGSEGV (signal 11)", "killed by SIGABRT (signal 6), core dumped".
std::string wait_status_text(int status);

}  // namespace preflight
