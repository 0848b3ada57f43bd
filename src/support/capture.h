// One output stream of a child as it is read: in memory while it is small, then in a
// file of its own that has no name, so that a child printing gigabytes costs the suite
// disk (which the case's workspace pays for anyway) rather than memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace preflight {

// How many bytes of a stream stay in memory before the stream moves to a spill file.
// Every ordinary baker's output (a few KiB of diagnostics) stays far below it and never
// touches a disk; two cases at once, two streams each, plus a keep's copy, hold a few
// MiB at most however much their bakers print.
inline constexpr std::size_t SPILL_THRESHOLD = std::size_t{1} << 20;

// How much of a spilled stream a search or a copy reads at a time: large enough that
// the system calls cost nothing beside the bytes, small enough to stay in the caches.
inline constexpr std::size_t SPILL_READ_CHUNK = std::size_t{1} << 20;

// The bytes of one stream, in order. Copies share the spill file, which is only ever
// appended to while the stream is read and only read (by offset) after that.
struct Capture {
  // Where a spill file is made; empty: never spilled, every byte stays in `memory` (for
  // programs the suite trusts to print little: tests and tools).
  std::string spill_dir;
  // Every byte while the stream is not spilled; empty once it is.
  std::string memory;
  // The spill file once the stream outgrew SPILL_THRESHOLD: every byte, from offset 0.
  std::shared_ptr<const UniqueFd> spill;
  std::uint64_t size = 0;
};

// A capture that holds `bytes` in memory and never spills.
Capture in_memory(std::string bytes);

// Adds `bytes` at the end, moving the stream to a spill file in `spill_dir` once it
// grows past SPILL_THRESHOLD. Fails the case with "CONTEXT: CALL DIR: ..." when the
// spill file cannot be made or written.
void append(Capture& capture, std::string_view bytes, std::string_view context);

// Calls `each` with every byte of the stream in order, in pieces of at most
// SPILL_READ_CHUNK (one piece when it is in memory). Fails with "CONTEXT: pread
// spill file: ..." when the spill file cannot be read.
void for_each_piece(const Capture& capture, const std::function<void(std::string_view)>& each,
                    std::string_view context);

// The bytes at [offset, offset + count), cut at the end of the stream.
std::string bytes_at(const Capture& capture, std::uint64_t offset, std::size_t count,
                     std::string_view context);

// Whether `term` stands anywhere in the stream, a match across two pieces included.
bool contains(const Capture& capture, std::string_view term, std::string_view context);

// The whole stream in memory: for tests, and for callers that bound it themselves.
std::string whole_text(const Capture& capture, std::string_view context);

}  // namespace preflight
