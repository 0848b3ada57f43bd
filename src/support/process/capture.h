// One output stream of a child as it is read: in memory while it is small; past that,
// either in a file of its own that has no name (when the whole stream must be kept),
// or only its start, its end and whether the terms the caller watches for appeared.
// So a child printing gigabytes costs the suite neither memory nor, unless the stream
// is to be kept, disk.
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
  Spilling,     // every byte: in memory, then past SPILL_THRESHOLD in a spill file
  HeadAndTail,  // past SPILL_THRESHOLD, the first SPILL_THRESHOLD and the last KEPT_TAIL bytes
};

// The bytes of one stream, in order, as far as its mode keeps them. Copies share the
// spill file, which is only ever appended to while the stream is read and only read (by
// offset) after that.
struct Capture {
  CaptureMode mode = CaptureMode::InMemory;
  std::string spill_dir;  // where a Spilling capture makes its spill file
  // Terms looked for in every byte as they come, so that `contains` answers for them
  // whatever the mode kept.
  std::vector<std::string> watched;
  std::vector<bool> seen;  // one for each of `watched`
  // The last bytes so far, one fewer than the longest watched term: a match that
  // straddles two reads is whole in `edge` and the start of the next read.
  std::string edge;
  // Every byte while the stream has at most SPILL_THRESHOLD (or in InMemory); once a
  // Spilling stream spilled, empty; in HeadAndTail past the threshold, the first
  // SPILL_THRESHOLD bytes.
  std::string memory;
  // A Spilling stream's file once it outgrew SPILL_THRESHOLD: every byte, from offset 0.
  std::shared_ptr<const UniqueFd> spill;
  // HeadAndTail past the threshold: the last bytes, at most KEPT_TAIL, as a ring whose
  // oldest byte is at `ring_start` once it is full.
  std::string ring;
  std::size_t ring_start = 0;
  std::uint64_t size = 0;
};

// A capture that holds `bytes` in memory (InMemory).
Capture in_memory(std::string bytes);

// A Spilling capture whose file goes in `dir`, and a HeadAndTail one; each looks for
// the `watched` terms as the bytes come.
Capture spilling(std::string dir, std::vector<std::string> watched);
Capture head_and_tail(std::vector<std::string> watched);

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

// Writes every byte of a whole stream to `fd`: a spilled one by copy_file_range, in
// the kernel (a shared extent where the file system can), else piece by piece. Fails
// with "CONTEXT: CALL SHOWN: ..." (SHOWN names `fd`) or as for_each_piece does.
void write_whole(const Capture& capture, int fd, std::string_view context, const std::string& shown);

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
