// Moving a bake's wall clock, so that a baker that writes the date or the time writes
// other bytes in a second bake. The suite has no privilege to move the machine's clock
// (a time namespace moves only the monotonic and boot clocks), so it preloads
// libfaketime into the baker: that reaches a dynamically linked program that asks the C
// library for the time (C, C++, Rust, Python, shell tools), and every dynamically linked
// program it starts, which inherit the environment. It does not reach a statically
// linked program, nor one that reads the kernel's clock itself (a Go program through
// the vDSO), and one built with a sanitizer's shared runtime refuses a library
// preloaded before it: for those the clock cannot be moved, and the bake only starts
// later.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace preflight {

// How far a moved clock is ahead: 400 days, 5 hours, 7 minutes and 13 seconds. More
// than a year and a few hours, so the year, the month, the day of the month, the hour,
// the minute and the second all differ from the clock's (400 days are 13 months and 3
// to 6 days, whatever the month), in every time zone.
inline constexpr std::chrono::seconds CLOCK_SHIFT{400 * 86400 + 5 * 3600 + 7 * 60 + 13};

// Where Debian's package libfaketime puts the library, tried in order. The
// multi-threaded variant: a baker with worker threads asks for the time from several
// at once, which the single-threaded one does not guard.
inline constexpr const char* FAKETIME_LIBRARIES[] = {
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
    "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
    "/usr/lib/i386-linux-gnu/faketime/libfaketimeMT.so.1",
    "/usr/lib/arm-linux-gnueabihf/faketime/libfaketimeMT.so.1",
    "/usr/lib/riscv64-linux-gnu/faketime/libfaketimeMT.so.1",
    "/usr/lib/faketime/libfaketimeMT.so.1",
};

// The most "#!" interpreters followed to find the program that runs: the kernel's own
// limit for scripts that name scripts.
inline constexpr int INTERPRETER_DEPTH = 4;

// The most bytes of an ELF file's program headers read to find its interpreter: far
// more than a real program has (a dozen headers of 56 bytes).
inline constexpr std::size_t PROGRAM_HEADERS_MAX = std::size_t{64} << 10;

enum class Linkage {
  Dynamic,  // an ELF program with an interpreter (PT_INTERP), or a script run by one
  Static,   // an ELF program without one (static, static-pie), or a script run by one
  Unknown,  // neither: unreadable, not ELF, or scripts nested past INTERPRETER_DEPTH
};

struct LinkageFound {
  Linkage linkage = Linkage::Unknown;
  std::string program;  // the ELF file that runs: the baker, or its script's interpreter
  std::string why;      // for Unknown: what was found, for a message
  // For Dynamic: a library it names that must come before any preloaded one (a
  // sanitizer's shared runtime, "libasan.so.8", which refuses to start otherwise).
  std::string first_library;
};

// How the program at `path` (a link followed, as exec follows it) is linked; a script
// ("#!") is judged by its interpreter. Reads only the headers (and the names of the
// libraries it needs), through a descriptor opened without blocking (a FIFO at the
// path is Unknown, not a wait).
LinkageFound linkage_of(const std::string& path);

// Whether a bake of `baker` can have its clock moved, and if not, why.
struct ClockMove {
  std::string library;  // the library preloaded; empty: the clock cannot be moved
  std::string why_not;  // for a message: "libfaketime is not installed (...)"
};

// `installed`: the first of FAKETIME_LIBRARIES that is a regular file, empty for none
// (a parameter, so tests can choose).
ClockMove clock_move_for(const std::string& baker, const std::string& installed);

// The first of FAKETIME_LIBRARIES that is a regular file; empty when none is.
std::string installed_faketime();

// How a clock is set, as libfaketime is told (FAKETIME): `offset` from the real one,
// to the microsecond, running on from there: "+34578433.000000", "-1.250000". Relative,
// so it means the same whatever time zone the bake has or sets (a start time would be
// read in the zone the program has when it first asks, which `date -u` changes).
std::string clock_offset(std::chrono::duration<double> offset);

// The semaphore and shared memory libfaketime keeps a process tree's clock in, made by
// the suite and removed with this value. Left to itself, libfaketime makes them in
// /dev/shm under the first process's pid and removes them only when that process
// exits without an exec, so each bake that execs (a dispatching wrapper, a script's
// interpreter) would leave them behind on the machine. Only for bakes outside a
// sandbox: one has a /dev/shm of its own, which goes with it.
struct FaketimeShared {
  FaketimeShared();  // makes them; `value` stays empty where that fails
  FaketimeShared(const FaketimeShared&) = delete;
  FaketimeShared& operator=(const FaketimeShared&) = delete;
  ~FaketimeShared();

  // "SEMAPHORE MEMORY", as FAKETIME_SHARED names them; empty: none made.
  std::string value;
  std::string semaphore;
  std::string memory;
};

// `environment` ("NAME=VALUE" each) with the entries that set the wall clock of a
// program started with it as `faketime` says (clock_offset):
// `library` first in LD_PRELOAD (where the entry was, else at the end), FAKETIME,
// FAKETIME_DONT_FAKE_MONOTONIC=1 (only the wall clock moves: a baker's timeouts and
// the durations it measures do not), and FAKETIME_SHARED=`shared` when not empty.
std::vector<std::string> with_clock_moved(std::vector<std::string> environment, const std::string& library,
                                          const std::string& faketime, const std::string& shared = "");

// "400 days, 5 h 7 min 13 s" for CLOCK_SHIFT.
std::string shift_text(std::chrono::seconds shift);

}  // namespace preflight
