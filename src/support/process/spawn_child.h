// Starting a program under a keeper: a small program of the suite's own
// (ridgecast-preflight-keeper, src/keeper) that is the program's parent and the
// subreaper of everything the program starts, owns nothing else, and stops all of it
// when told to or when the suite goes away. The suite starts one per program run with
// posix_spawn (never a fork of the suite, which runs cases on several threads), by the
// path compiled into each program (preflight_config.h's KEEPER_PATH), with an empty
// environment, an argv of its own name, /dev/null on 0 to 2 and its end of the channel
// (keeper_channel.h) on 3: no memory, environment or descriptor of the suite's reaches
// a keeper, nor so any process a baker can look at. Everything the program is to start
// with comes over the channel.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel.h"
#include "keeper_channel.h"
#include "program_file.h"
#include "sandbox.h"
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

// How the program ended: the raw wait status and the rusage of wait4 (the program and
// those of its descendants it had reaped itself).
struct ChildExit {
  int status = 0;
  struct rusage usage = {};
};

// How often a wait for the keeper looks whether something stopped it (a SIGSTOP from
// the program's tree: it blocks every other stop signal), to continue it. A stopped
// keeper reports nothing and stops nothing; continued, it answers at once.
inline constexpr std::chrono::milliseconds KEEPER_CHECK_INTERVAL{100};

// How long the keeper may take to answer the suite (the question whether it still
// answers, the stop of the program's tree and its own end) before it is taken for
// wedged and killed. A keeper answers within microseconds, and stops even a tree of
// thousands of processes within a second or so on a loaded machine; only one that
// cannot run (traced by a process that holds it, stuck in the kernel) takes this long.
inline constexpr std::chrono::milliseconds KEEPER_ANSWER_LIMIT{10000};

// How long the suite waits to reap a keeper that has ended or was killed. An ordinary
// one is a zombie within microseconds; one that a process traces is reported to its
// tracer first, and would hold a blocking wait for as long as the tracer likes.
inline constexpr std::chrono::milliseconds KEEPER_REAP_LIMIT{1000};

// A program running under its keeper. The suite's end of the keeper's channel is
// `channel`: it becomes readable once the program has exited, or the keeper answers a
// question (read_report), and closing it (the suite killed outright included) makes
// the keeper stop everything it holds. The suite never signals the program or anything
// it started: only the keeper does, and only its own descendants, so no pid the suite
// does not own is ever signalled. The suite signals only the keeper, its own unreaped
// child.
struct KeptChild {
  pid_t keeper = -1;
  pid_t program = -1;  // the program's pid (in a sandbox, its init's), for job control only
  UniqueFd channel;
  bool continued = false;  // a wait found the keeper stopped and continued it
  // A script started by its path, as /dev/fd did not lead to its opened file (no /proc).
  bool script_by_path = false;
};

// What a program may be started with other than the suite's own state: a bake under
// varied conditions (a reproducibility check). Applied in the program's child before
// the exec, never in the suite, which runs other cases on other threads meanwhile. In
// a sandbox too: the walls stay, but the varied environment wins over the sandbox's.
struct ChildConditions {
  // The whole environment, "NAME=VALUE" each, in this order; absent: the suite's own,
  // or in a sandbox the sandbox's.
  std::optional<std::vector<std::string>> environment;
  // The file-creation mask the program starts with; absent: the suite's own.
  std::optional<mode_t> umask;
  // The directory HOME names in `environment`, made by the caller; the sandbox made for
  // the program binds it writable at its path (Sandbox::home). Empty: none.
  std::string home;
  // A fault check's bake (keeper_channel.h): what the keeper does with the calls on
  // files under out/, and the memfd it logs its points to; mode Off: none.
  FaultPlan faults;
  int fault_log = -1;
};

// How often the suite looks at a keeper while its program runs, and how long the
// keeper may take to answer the question whether it still answers (subprocess.h):
// KEEPER_CHECK_INTERVAL and KEEPER_ANSWER_LIMIT, shorter only in tests.
struct KeeperTimes {
  std::chrono::milliseconds check_interval = KEEPER_CHECK_INTERVAL;
  std::chrono::milliseconds answer_limit = KEEPER_ANSWER_LIMIT;
};

// What a start may ask for beyond the program, its arguments and its streams.
struct StartOptions {
  // Hermetic: the program runs in this sandbox (sandbox.h); null: a plain run.
  const Sandbox* sandbox = nullptr;
  ChildConditions conditions;
  // The program's file as it was opened once for several starts (the run's baker);
  // null: the file at the path is opened for this start alone.
  const ProgramFile* file = nullptr;
  KeeperTimes keeper;
};

// Starts `program` (an absolute path; no search path) with `args` after argv[0], the
// suite's environment (or `conditions.environment`) and working directory, standard
// input on /dev/null, standard output on `out_fd` and standard error on `err_fd` (both
// above 2), and no other descriptor, as the child of a keeper of its own. Returns once
// the program has exec'd. The keeper
//  - is not dumpable, so a process of the same user can neither read its memory nor
//    open its descriptors through /proc;
//  - leads a session of its own, so no terminal signal (Ctrl-C, Ctrl-Z) reaches it;
//  - is the subreaper of the program's whole tree, so every process the program starts,
//    detached or not, stays its descendant;
//  - observes the program's end without reaping it, so the program's process group
//    stays reachable, /proc or not, until the stop reaps it;
//  - stops and reaps that whole tree when the suite asks (stop_kept) or when the
//    suite's end of the channel closes: a suite killed outright leaves nothing of the
//    program's behind, only the keeper's own few microseconds of clean-up; a keeper
//    that something had stopped is continued then (its parent-death signal is SIGCONT);
//  - stops the tree on SIGTSTP and continues it on SIGCONT (job control; see
//    set_stopped).
// The program
//  - is started from its file's descriptor (`options.file`, or the file at `program`
//    opened now), never by its path: a file renamed over the path since the open
//    changes nothing; the same file written in place since (program_file.h) is refused
//    before the exec, failing the case, unjudged, with changed_after_digest_text. A
//    script (#!) keeps the descriptor on 3, where its interpreter reads it as /dev/fd/3;
//    where /dev/fd does not lead there (no /proc) it is started by its path, which must
//    still name the opened file, and `script_by_path` says so. A file that cannot be
//    opened is started by its path, and fails as exec says;
//  - leads a session (and process group) of its own, with no controlling terminal:
//    /dev/tty fails at once with ENXIO, and it is never stopped by SIGTTIN;
//  - gets SIGKILL should its keeper die first (the parent-death signal);
//  - starts with every signal at its default disposition and an empty signal mask;
//  - is no subreaper: that role is not inherited across fork;
//  - starts with the suite's umask, or `conditions.umask`.
// A step that fails in the keeper or the child, the exec included, fails the case with
// "CONTEXT: CALL PROGRAM: DESCRIPTION", the keeper reaped: a missing program is
// "execve ...: No such file or directory (os error 2, ENOENT)", a directory EACCES, a
// file that is no program ENOEXEC, too few descriptors allowed EMFILE; never a wait
// status of 127. A keeper that cannot be started fails it with "CONTEXT: posix_spawn
// KEEPER_PATH: DESCRIPTION". A keeper that does not report the start within
// KEEPER_ANSWER_LIMIT (continued meanwhile, should something stop it) is killed, and
// the case fails, unjudged, with "CONTEXT: the baker's keeper stopped answering before
// the baker started".
//
// With `options.sandbox`, the program runs hermetic (sandbox.h): the keeper enters new
// user and PID namespaces and forks an init (sandbox_init.h), process 1 there, which
// walls the program in and starts it with the sandbox's environment
// (`conditions.environment` instead, when given) and `conditions.umask`. The program's
// end, the stop and its count, and job control are as above (the init reaps, kills and
// counts inside the namespace); a sandbox step that fails fails the case with
// "CONTEXT: STEP: DESCRIPTION" (sandbox_step_text), and the program does not run.
KeptChild spawn_child(const std::string& program, const std::vector<std::string>& args,
                      int out_fd, int err_fd, std::string_view context,
                      const StartOptions& options = {});

// Why the keeper could not be started, as far as its file tells without starting it,
// or empty: "keeper: open PATH: DESCRIPTION" (missing), "keeper: PATH is not a regular
// file", "keeper: access PATH: DESCRIPTION" (not executable by this user, or on a noexec
// mount), "keeper: PATH is no program for this machine" (not an ELF executable of the
// suite's own class and machine). For the start of a run: a few system calls, where
// starting a keeper to ask it would cost a process (as much as the mandated work's
// floor would notice); what only a start shows (a broken file, a missing library of a
// sanitizer build's keeper) fails each case at its spawn instead.
std::string keeper_unusable();

// What a keeper started to set up a sandbox without a program says: `failure` when it
// could not be started or did not answer ("keeper: posix_spawn PATH: DESCRIPTION",
// "keeper: PATH ended without answering"); else the sandbox step that failed and its
// errno, or -1 when every step worked here.
struct KeeperProbe {
  std::string failure;
  int sandbox_step = -1;
  int sandbox_errno = 0;
  // A fault check's step that failed (a KeeperStep: STEP_NO_NEW_PRIVS and after), or -1.
  int fault_step = -1;
  int fault_errno = 0;
};
// `sandbox`: a sandbox can be made here; `faults`: a fault check's filter can be
// installed, its listener answered and a call's path read from the caller's memory
// (the failing step is then a KeeperStep, in `failure`).
KeeperProbe probe_keeper(bool sandbox = true, bool faults = false);

// What the keeper said while the program runs, read once `channel` is readable:
// the program's end (`exit`), its answer to ask_keeper, or nothing: it has ended.
struct KeeperReport {
  enum Kind { Exited, Alive, Ended } kind = Ended;
  ChildExit exit;  // Exited
};
KeeperReport read_report(const KeptChild& child);

// Asks the keeper whether it still answers: it sends Alive at once, unless it cannot
// run.
void ask_keeper(const KeptChild& child);

// Continues the keeper when something has stopped it (SIGSTOP); sets `continued` and
// returns true when it did. Job control never stops the keeper itself (the keeper
// takes SIGTSTP from a signalfd), so the suite's Ctrl-Z is not undone; and the keeper
// does not pass this SIGCONT on to the program's tree (it is queued, not sent).
bool continue_if_stopped(KeptChild& child);

// Kills the keeper (it has stopped answering) and reaps it: the program gets its
// parent-death signal; whatever else it started is no longer anyone's to stop.
// Idempotent: keeper -1 after.
void kill_keeper(KeptChild& child);

// How the keeper took the stop: it answered; it had ended before it could (killed by
// something); or it did not answer within KEEPER_ANSWER_LIMIT, and the suite killed it.
// In the last two, what the program left was never looked for.
enum class KeeperStop { Answered, Ended, Unanswered };

// What stop_kept found: how many processes other than the program were still running
// and were killed, whether processes the keeper could not list (no /proc) still ran
// when it gave up on them, how the program ended when it was still running until then
// (a cancelled run; absent when read_report had already told it), and how the keeper
// took the stop.
struct KeptStop {
  std::size_t killed = 0;
  bool unlisted_left = false;
  std::optional<ChildExit> exit;
  KeeperStop keeper = KeeperStop::Answered;
};

// Has the keeper kill and reap everything the program left (the program too, if it
// still runs), waits for its report and reaps it, each wait bounded by
// KEEPER_ANSWER_LIMIT and the keeper continued should something stop it meanwhile.
// Idempotent: keeper -1 after.
KeptStop stop_kept(KeptChild& child);

// Job control: marks the slot stopped or not and has its keeper, if any, send SIGSTOP
// (`stopped`) or SIGCONT to the program's tree.
void set_stopped(JobSlot& slot, bool stopped);

}  // namespace preflight
