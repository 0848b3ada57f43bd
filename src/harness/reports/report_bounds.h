// How large the report files may grow, whatever the bakers printed. Each failure
// message is bounded already (a stream quoted whole up to 1 MiB, excerpt.h); these
// bound what a file makes of them, as quoted_text does, so the files stay within what
// CI servers accept.
#pragma once

#include <cstddef>

#include "excerpt.h"

namespace preflight {

// The whole Markdown section of a run: GitHub refuses a step summary over 1 MiB, and
// the step may add lines of its own; half of it leaves them room.
inline constexpr std::size_t SUMMARY_MAX_BYTES = std::size_t{1} << 19;

// A failure message in the summary's block: enough to see what went wrong on the page,
// where the console report and the JSON events have it as the run gave it. A block
// that would not fit what is left of SUMMARY_MAX_BYTES is tried with half as much,
// down to SUMMARY_QUOTE_MIN, and is otherwise left out and counted.
inline constexpr ExcerptBounds SUMMARY_QUOTE = {std::size_t{64} << 10, std::size_t{32} << 10,
                                                std::size_t{32} << 10};
inline constexpr std::size_t SUMMARY_QUOTE_MIN = std::size_t{1} << 10;

// What the summary keeps for the lines after the blocks (the count of what was left out).
inline constexpr std::size_t SUMMARY_END_RESERVE = 512;

// A failure in the JUnit file. GitLab refuses a report over 30 MB; escaping can make a
// byte of text 6 (`"` as &quot;), so 1 MiB of message is at most 6 MiB of body, and the
// suite's two cases stay well under the limit whatever their bakers print.
inline constexpr ExcerptBounds JUNIT_FAILURE_QUOTE = MESSAGE_QUOTE;

// The failure's message attribute, the first line of the message: the headline CI
// servers show in a list, not a place for a stream.
inline constexpr ExcerptBounds JUNIT_MESSAGE_QUOTE = {std::size_t{4} << 10, std::size_t{2} << 10,
                                                      std::size_t{2} << 10};

// The message of each failed run of a repeated case after its first, which the tally
// lists (report.h): enough for its first lines, whatever a thousand runs print.
inline constexpr ExcerptBounds REPEAT_FAILURE_QUOTE = {std::size_t{4} << 10, std::size_t{2} << 10,
                                                       std::size_t{2} << 10};

// The most of the baker's and the archives' kept files a case attaches in the JUnit
// file, and the longest path of one: a server stores each attachment, and a tree
// thousands of levels deep would otherwise make a report of tens of megabytes, past
// what GitLab takes. result.json lists the kept files; a line counts those left out.
inline constexpr std::size_t ATTACHED_KEPT_MAX = 20;
inline constexpr std::size_t ATTACHED_PATH_MAX = 1024;

}  // namespace preflight
