// Starting a program as a child in a process group of its own that dies with the suite.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace preflight {

// Both ends close-on-exec from birth and numbered above 2, so a child's dup2 onto its
// standard descriptors can never overwrite one of them, whatever the suite was started
// with. Fails the case with "CONTEXT: CALL: DESCRIPTION".
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
Pipe make_pipe(std::string_view context);

// Starts `program` (an absolute path; no search path) with `args` after argv[0], the
// inherited environment and working directory, standard input on /dev/null, standard
// output on `out_fd` and standard error on `err_fd` (both above 2), and no other
// descriptor. Returns its pid once it has exec'd. The child
//  - leads a process group of its own, already when this returns, so its group can be
//    killed together with whatever it starts;
//  - gets SIGKILL when the thread that started it ends (the parent-death signal, whose
//    "parent" is that thread, not the process). A case's thread lives until its child
//    is reaped, so this fires only when the suite dies first (killed outright, the OOM
//    killer): no baker outlives the suite. Its own children do not inherit it;
//  - starts with SIGPIPE, SIGXFSZ, SIGCHLD, SIGINT, SIGTERM and SIGHUP at their
//    default and an empty signal mask;
//  - is no subreaper: that role is not inherited across fork.
// A step that fails in the child, the exec included, fails the case with
// "CONTEXT: CALL PROGRAM: DESCRIPTION", the child reaped: a missing program is
// "execve ...: No such file or directory (os error 2, ENOENT)", a directory EACCES, a
// file that is no program ENOEXEC; never a wait status of 127.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, int out_fd,
                  int err_fd, std::string_view context);

}  // namespace preflight
