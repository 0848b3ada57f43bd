// How a failure message quotes what a baker printed, or a file it wrote: whole while it
// is of a size a person reads, else its start and its end with what was left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture.h"

namespace preflight {

// head + tail is at most whole_max, so a head and a tail never overlap.
struct ExcerptBounds {
  std::size_t whole_max;  // at most this many bytes are quoted whole
  std::size_t head;       // beyond that: this many from the start
  std::size_t tail;       // and this many from the end
};

// Failure messages quote a stream or a file whole up to 1 MiB, so that every message
// about an ordinary baker is byte for byte what it would be unbounded; beyond that half
// of it from the start (what the program said first: a usage line, the first error) and
// half from the end (why it stopped), so a quote never much outgrows a whole one and
// a message quoting both streams stays a few MiB whatever the baker printed.
inline constexpr ExcerptBounds MESSAGE_QUOTE = {std::size_t{1} << 20, std::size_t{1} << 19,
                                                std::size_t{1} << 19};
// A capture that keeps only its start and end keeps what this quotes: the head and the
// byte after it, and the tail.
static_assert(MESSAGE_QUOTE.head < SPILL_THRESHOLD && MESSAGE_QUOTE.tail <= KEPT_TAIL);

// The line that stands between a head and a tail, on a line of its own:
//   "\n[... N of M bytes left out ...]\n"
//   "\n[... N of M bytes left out; the whole is kept in WHERE ...]\n"
//   "\n[... N of M bytes left out; its first and last parts are kept in WHERE ...]\n"
// the last when `whole_kept` is false (a keep bounded below the stream's size).
// N and M count the quoted stream's or file's own bytes, before any decoding.
std::string left_out_note(std::uint64_t left_out, std::uint64_t total, std::string_view where,
                          bool whole_kept = true);

// A captured stream as a message quotes it, decoded with decode_lossy: whole when it
// has at most bounds.whole_max bytes, else its head, left_out_note and its tail, each
// cut where a UTF-8 sequence begins. `where` is the path the stream is kept at, empty
// when it is not kept; the note says whether it is kept whole there (kept_span). Fails with "CONTEXT: pread ..." when a spilled stream
// cannot be read.
std::string quoted_stream(const Capture& stream, std::string_view where, std::string_view context,
                          const ExcerptBounds& bounds = MESSAGE_QUOTE);

// A path as a message or a report names it: whole up to PATH_SHOWN_MAX bytes (every
// path a call takes whole), else its first and last PATH_SHOWN_MAX / 2 bytes with
// "/[... N bytes left out ...]/" between them, so that a tree a baker made thousands of
// levels deep never makes a notice or a list of tens of kilobytes per entry.
inline constexpr std::size_t PATH_SHOWN_MAX = 4096;
std::string shown_path(std::string_view path);

// Text quoted the same way, its bytes as they are.
std::string quoted_text(std::string_view text, std::string_view where,
                        const ExcerptBounds& bounds = MESSAGE_QUOTE);

}  // namespace preflight
