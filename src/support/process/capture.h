// One output stream of a child as it is read: in memory while it is small; past that,
// only its start, its end and whether the terms the caller watches for appeared, and,
// when the stream is to be kept, a file of its own that has no name holding as much of
// it as will be kept. So a child printing gigabytes costs the suite neither memory nor
// more disk than the keep's bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace preflight {

// How many bytes of a stream stay in memory before the stream spills to a file or is
// cut to its start and end. Every ordinary baker's output (a few KiB of diagnostics)
// stays far below it; two cases at once, two streams each, plus a keep's copy, hold a
// few MiB at most however much their bakers print.
inline constexpr std::size_t SPILL_THRESHOLD = std::size_t{1} << 20;

// How many of the last bytes a stream that is not kept whole keeps: the end that a
// failure message quotes (excerpt.h), which is half of its 1 MiB.
inline constexpr std::size_t KEPT_TAIL = std::size_t{1} << 19;

// How much of a spilled stream a search or a copy reads at a time: large enough that
// the system calls cost nothing beside the bytes, small enough to stay in the caches.
inline constexpr std::size_t SPILL_READ_CHUNK = std::size_t{1} << 20;

enum class CaptureMode {
  InMemory,     // every byte in memory: for programs the suite trusts to print little
  HeadAndTail,  // past SPILL_THRESHOLD, the first SPILL_THRESHOLD and the last KEPT_TAIL bytes
  // As HeadAndTail, and past SPILL_THRESHOLD a spill file with what a keep keeps of the
  // stream: every byte up to `keep_max`; past it, its first kept_head(keep_max) bytes
  // and its last keep_max - kept_head(keep_max).
  Spilling,
};

// The bytes of one stream, in order, as far as its mode keeps them. Copies share the
// spill file, which is only ever written while the stream is read and only read (by
// offset) after that.
struct Capture {
  CaptureMode mode = CaptureMode::InMemory;
  std::string spill_dir;  // where a Spilling capture makes its spill file
  // The most bytes of the stream the spill file holds. The file is laid out as the
  // stream's first kept_head(keep_max) bytes, then a ring of its last
  // keep_max - kept_head(keep_max): until the stream outgrows keep_max, the ring has not
  // wrapped and the file is the stream's every byte at its own offset.
  std::uint64_t keep_max = UINT64_MAX;
  // Terms looked for in every byte as they come, so that `contains` answers for them
  // whatever the mode kept.
  std::vector<std::string> watched;
  std::vector<bool> seen;  // one for each of `watched`
  // The last bytes so far, one fewer than the longest watched term: a match that
  // straddles two reads is whole in `edge` and the start of the next read.
  std::string edge;
  // Every byte while the stream has at most SPILL_THRESHOLD (or in InMemory); past the
  // threshold, the first SPILL_THRESHOLD bytes.
  std::string memory;
  // A Spilling stream's file once it outgrew SPILL_THRESHOLD, laid out as keep_max says.
  std::shared_ptr<const UniqueFd> spill;
  // Past the threshold: the last bytes, at most KEPT_TAIL, as a ring whose oldest byte
  // is at `ring_start` once it is full.
  std::string ring;
  std::size_t ring_start = 0;
  std::uint64_t size = 0;
};

// A capture that holds `bytes` in memory (InMemory).
Capture in_memory(std::string bytes);

// A Spilling capture whose file goes in `dir` and keeps at most `keep_max` bytes of the
// stream, and a HeadAndTail one; each looks for the `watched` terms as the bytes come.
Capture spilling(std::string dir, std::vector<std::string> watched, std::uint64_t keep_max = UINT64_MAX);
Capture head_and_tail(std::vector<std::string> watched);

// How many of the first bytes a spill that keeps at most `keep_max` holds of a stream
// that outgrew it: the larger half; the last keep_max - kept_head(keep_max) follow.
constexpr std::uint64_t kept_head(std::uint64_t keep_max) { return keep_max - keep_max / 2; }

// What a keep keeps of a stream: all of it (left_out 0; `head` is its size), or its
// first `head` and last `tail` bytes, `left_out` bytes between them left out.
struct KeptSpan {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint64_t left_out = 0;
};
KeptSpan kept_span(const Capture& capture);

// Adds `bytes` at the end, as the capture's mode keeps them. Fails the case with
// "CONTEXT: CALL spill file in DIR: ..." when the spill file cannot be made or written.
void append(Capture& capture, std::string_view bytes, std::string_view context);

// Whether the capture holds every byte of the stream.
bool whole(const Capture& capture);

// Calls `each` with every byte of a whole stream in order, in pieces of at most
// SPILL_READ_CHUNK (one piece when it is in memory). Fails with "CONTEXT: pread spill
// file in DIR: ..." when the spill file cannot be read, and with "CONTEXT: the
// stream was not kept whole" for a stream that was cut.
void for_each_piece(const Capture& capture, const std::function<void(std::string_view)>& each,
                    std::string_view context);

// Writes the stream's bytes [from, to) to `fd`, at its offset: spilled ones by
// copy_file_range, in the kernel (a shared extent where the file system can), else
// piece by piece. Fails with "CONTEXT: CALL SHOWN: ..." (SHOWN names `fd`), or as
// bytes_at does where the capture does not hold them all.
void write_range(const Capture& capture, std::uint64_t from, std::uint64_t to, int fd,
                 std::string_view context, const std::string& shown);

// The bytes at [offset, offset + count), cut at the end of the stream. Fails as
// for_each_piece does, also where a cut stream does not hold them all.
std::string bytes_at(const Capture& capture, std::uint64_t offset, std::size_t count,
                     std::string_view context);

// Whether `term` stands anywhere in the stream, across any two reads or pieces: from
// what was seen as it came for a watched term, else by searching the whole stream (a
// cut one fails as for_each_piece does).
bool contains(const Capture& capture, std::string_view term, std::string_view context);

// The whole stream in memory: for tests, and for callers that bound it themselves.
std::string whole_text(const Capture& capture, std::string_view context);

}  // namespace preflight
