/*
 * Words a raw wait status, with signal_text naming the signal for the killed case.
 */
#include "wait_status.h"

#include <string.h>
#include <sys/wait.h>

namespace preflight {

std::string signal_text(int signo) {
  // Gives the name without its prefix, "SEGV" for 11, and null for an unknown number, hence the
  // bare "signal".
  const char* abbrev = sigabbrev_np(signo);
  return (abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal") + " (signal " +
         std::to_string(signo) + ")";
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by " + signal_text(WTERMSIG(status)) + (WCOREDUMP(status) ? ", core dumped" : "");
  }
  return "wait status " + std::to_string(status);  // stopped or continued: not after a reap
}

}  // namespace preflight
