#include "capture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "case_report.h"
#include "check.h"
#include "excerpt.h"
#include "test_support.h"

namespace preflight {
namespace {

// Bytes that differ at every offset within a long stretch, so a piece out of place shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// `bytes` added in reads of `read` bytes, as a pipe brings them.
void feed(Capture& capture, std::string_view bytes, std::size_t read) {
  for (std::size_t at = 0; at < bytes.size(); at += read) append(capture, bytes.substr(at, read), "ctx");
}

std::size_t entries_in(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    closedir(d);
  }
  return n;
}

// A spilling stream holds every byte, in order, in a file that has no name; memory
// holds no more than the ends a message quotes once it spills.
TEST(Capture, SpillsPastTheThresholdIntoAFileWithNoNameAndKeepsEveryByte) {
  TestDir t;
  const std::string bytes = patterned(3 * SPILL_THRESHOLD + 12345);
  Capture capture = spilling(t.path.native(), {});
  feed(capture, std::string_view(bytes).substr(0, SPILL_THRESHOLD), 65536);
  EXPECT_FALSE(capture.spill) << "exactly the threshold stays in memory";
  feed(capture, std::string_view(bytes).substr(SPILL_THRESHOLD), 65536);
  ASSERT_TRUE(capture.spill);
  EXPECT_LE(capture.memory.size() + capture.ring.size(), SPILL_THRESHOLD + KEPT_TAIL);
  EXPECT_EQ(entries_in(t.path.native()), 0u);
  EXPECT_EQ(capture.size, bytes.size());
  EXPECT_TRUE(whole_text(capture, "ctx") == bytes);
  std::string pieces;
  for_each_piece(capture, [&](std::string_view piece) { pieces += piece; }, "ctx");
  EXPECT_TRUE(pieces == bytes);
  EXPECT_EQ(bytes_at(capture, bytes.size() - 5, 99, "ctx"), bytes.substr(bytes.size() - 5));
  // A copy shares the file.
  const Capture copy = capture;
  EXPECT_TRUE(whole_text(copy, "ctx") == bytes);
}

// A stream kept under a cap: its spill file never grows past the cap, and holds the
// stream's first and last parts (the larger half first), which is what a keep writes;
// a message still quotes the stream's own ends, kept in memory.
TEST(Capture, ASpillUnderACapStopsGrowingAndHoldsTheFirstAndLastParts) {
  TestDir t;
  struct Row {
    const char* name;
    std::uint64_t keep_max;
    std::size_t size;
    std::size_t read;  // bytes per append
  };
  const Row rows[] = {
      {"under the cap: every byte", 3 * SPILL_THRESHOLD, 2 * SPILL_THRESHOLD + 5, 65536},
      {"exactly the cap: every byte", 2 * SPILL_THRESHOLD, 2 * SPILL_THRESHOLD, 65536},
      {"one past the cap", 2 * SPILL_THRESHOLD + 1, 2 * SPILL_THRESHOLD + 2, 65536},
      {"the ring wraps many times, reads across the wrap", SPILL_THRESHOLD + 1001, 5 * SPILL_THRESHOLD + 77, 4099},
      {"a read larger than the ring", 3001, 3 * SPILL_THRESHOLD, 65536},
      {"a cap below what a message quotes", 1000, 3 * SPILL_THRESHOLD, 65536},
      {"never spilled, cut in memory", 1000, 100000, 65536},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = patterned(row.size);
    Capture capture = spilling(t.path.native(), {}, row.keep_max);
    feed(capture, bytes, row.read);
    const KeptSpan span = kept_span(capture);
    const bool cut = row.size > row.keep_max;
    EXPECT_EQ(whole(capture), !cut || row.size <= SPILL_THRESHOLD);
    if (cut) {
      EXPECT_EQ(span.head, row.keep_max - row.keep_max / 2);
      EXPECT_EQ(span.tail, row.keep_max / 2);
      EXPECT_EQ(span.head + span.left_out + span.tail, row.size);
    } else {
      EXPECT_EQ(span.head, row.size);
      EXPECT_EQ(span.left_out, 0u);
    }
    if (capture.spill) {
      struct stat st;
      ASSERT_EQ(fstat(capture.spill->fd, &st), 0);
      EXPECT_LE(static_cast<std::uint64_t>(st.st_size), row.keep_max) << "the spill grew past the cap";
    }
    // What a keep writes: the first part, then the last.
    const UniqueFd out(open(t.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    write_range(capture, 0, span.head, out.fd, "ctx", "kept");
    write_range(capture, row.size - span.tail, row.size, out.fd, "ctx", "kept");
    std::string kept(span.head + span.tail, '\0');
    ASSERT_EQ(pread(out.fd, kept.data(), kept.size(), 0), static_cast<ssize_t>(kept.size()));
    EXPECT_TRUE(kept == bytes.substr(0, span.head) + bytes.substr(row.size - span.tail)) << "the kept parts differ";
    // The ends a message quotes, whatever the cap.
    const std::size_t head = std::min<std::size_t>(row.size, MESSAGE_QUOTE.head + 1);
    EXPECT_TRUE(bytes_at(capture, 0, head, "ctx") == bytes.substr(0, head));
    const std::size_t tail = std::min<std::size_t>(row.size, MESSAGE_QUOTE.tail);
    EXPECT_TRUE(bytes_at(capture, row.size - tail, tail, "ctx") == bytes.substr(row.size - tail));
  }
}

TEST(Capture, ASpillDirectoryThatIsGoneFailsWithTheCallAndThePath) {
  TestDir t;
  Capture capture = spilling((t.path / "gone").native(), {});
  EXPECT_EQ(failure_of([&] { feed(capture, patterned(SPILL_THRESHOLD + 1), 65536); }),
            "ctx: open spill file in " + (t.path / "gone").native() +
                ": No such file or directory (os error 2, ENOENT)");
}

// A term is found wherever it stands: split between two reads (watched), between two
// pieces of the spill file (searched), or between the head and the tail of a stream
// that keeps only those; and never where it is not.
TEST(Capture, FindsATermExactlyAcrossEveryBoundary) {
  TestDir t;
  const std::string term = "modder-allocated";
  struct Row {
    const char* name;
    std::size_t at;  // where the term starts; npos: nowhere
    std::size_t size;
  };
  const std::size_t npos = std::string::npos;
  const std::size_t big = 2 * SPILL_READ_CHUNK + 100;
  const Row rows[] = {
      {"split between two reads", 65536 - 5, 200000},
      {"at the very start", 0, 100},
      {"ending at the very end", big - term.size(), big},
      {"split across the spill file's first two pieces", SPILL_READ_CHUNK - 7, big},
      {"split across the threshold", SPILL_THRESHOLD - 3, big},
      {"nowhere, only its first 15 bytes at the end", npos, big},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bytes = patterned(row.size);
    if (row.at != npos) bytes.replace(row.at, term.size(), term);
    else bytes.replace(bytes.size() - 15, 15, term.substr(0, 15));
    const bool expected = row.at != npos;
    for (const std::vector<std::string>& watched : {std::vector<std::string>{}, {term, "0x01FF0001"}}) {
      SCOPED_TRACE(watched.empty() ? "searched" : "watched");
      Capture spilled = spilling(t.path.native(), watched);
      feed(spilled, bytes, 65536);
      EXPECT_EQ(contains(spilled, term, "ctx"), expected);
      EXPECT_FALSE(contains(spilled, "0x01FF0001", "ctx"));
      if (watched.empty()) continue;
      Capture cut = head_and_tail(watched);
      feed(cut, bytes, 65536);
      EXPECT_EQ(contains(cut, term, "ctx"), expected);
      // One byte at a time: the seam is all there is.
      Capture bytewise = head_and_tail(watched);
      if (row.size > 300000) continue;
      feed(bytewise, bytes, 1);
      EXPECT_EQ(contains(bytewise, term, "ctx"), expected);
    }
  }
}

TEST(Capture, AStreamKeptOnlyAtItsEndsRefusesWhatItDidNotKeep) {
  Capture cut = head_and_tail({});
  const std::string bytes = patterned(SPILL_THRESHOLD + KEPT_TAIL + 10);
  feed(cut, bytes, 65536);
  EXPECT_FALSE(whole(cut));
  EXPECT_EQ(bytes_at(cut, 0, 10, "ctx"), bytes.substr(0, 10));
  EXPECT_TRUE(bytes_at(cut, bytes.size() - KEPT_TAIL, KEPT_TAIL, "ctx") == bytes.substr(bytes.size() - KEPT_TAIL));
  EXPECT_EQ(failure_of([&] { bytes_at(cut, SPILL_THRESHOLD, 5, "ctx"); }), "ctx: the stream was not kept whole");
  EXPECT_EQ(failure_of([&] { contains(cut, "unwatched", "ctx"); }), "ctx: the stream was not kept whole");
  EXPECT_EQ(failure_of([&] { whole_text(cut, "ctx"); }), "ctx: the stream was not kept whole");
}

// Whole and byte for byte up to the bound; beyond it a head and a tail, cut where
// a UTF-8 sequence begins, with the count of what was left out and where the whole is.
TEST(Excerpt, QuotesWholeUpToTheBoundElseHeadAndTailWithTheCountLeftOut) {
  TestDir t;
  const ExcerptBounds small = {10, 4, 4};
  EXPECT_EQ(quoted_text("0123456789", "", small), "0123456789");
  EXPECT_EQ(quoted_text("0123456789A", "", small), "0123\n[... 3 of 11 bytes left out ...]\n789A");
  EXPECT_EQ(quoted_text("0123456789A", "/k/c/out/x", small),
            "0123\n[... 3 of 11 bytes left out; the whole is kept in /k/c/out/x ...]\n789A");
  // "é" is C3 A9, "€" E2 82 AC: neither is cut in two.
  EXPECT_EQ(quoted_text("012\xC3\xA9" "xyz" "\xE2\x82\xAC" "9", "", small),
            "012\n[... 5 of 12 bytes left out ...]\n\xE2\x82\xAC" "9");

  // A captured stream: decoded lossily, each way of keeping it quoted the same.
  const std::string under(MESSAGE_QUOTE.whole_max, 'x');
  std::string over = patterned(MESSAGE_QUOTE.whole_max + 3 * SPILL_READ_CHUNK);
  over[0] = '\xff';
  const std::string expected_over = "\xEF\xBF\xBD" + over.substr(1, MESSAGE_QUOTE.head - 1) +
                                    left_out_note(over.size() - MESSAGE_QUOTE.head - MESSAGE_QUOTE.tail,
                                                  over.size(), "/d/c/stdout") +
                                    over.substr(over.size() - MESSAGE_QUOTE.tail);
  // The tail's cut falls on the second byte of a "€": the tail skips its last two
  // bytes, which count as left out, so head + left out + tail is still the whole. (Read
  // 64 KiB at a time, the stream's reads also end exactly at the threshold.)
  std::string split = patterned(MESSAGE_QUOTE.whole_max + 1000);
  split.replace(split.size() - MESSAGE_QUOTE.tail - 1, 3, "\xE2\x82\xAC");
  const std::string expected_split =
      split.substr(0, MESSAGE_QUOTE.head) +
      left_out_note(split.size() - MESSAGE_QUOTE.head - (MESSAGE_QUOTE.tail - 2), split.size(), "") +
      split.substr(split.size() - MESSAGE_QUOTE.tail + 2);
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spilled" : "ends kept");
    Capture a = spill ? spilling(t.path.native(), {}) : head_and_tail({});
    feed(a, under, 65536);
    EXPECT_TRUE(quoted_stream(a, "/d/c/stdout", "ctx") == under);
    Capture b = spill ? spilling(t.path.native(), {}) : head_and_tail({});
    feed(b, over, 65536);
    EXPECT_TRUE(quoted_stream(b, "/d/c/stdout", "ctx") == expected_over);
    Capture c = spill ? spilling(t.path.native(), {}) : head_and_tail({});
    feed(c, split, 65536);
    EXPECT_TRUE(quoted_stream(c, "", "ctx") == expected_split);
  }
  // Kept under a cap below its size, the note says the file holds its ends only.
  Capture capped = spilling(t.path.native(), {}, 4096);
  feed(capped, over, 65536);
  EXPECT_NE(quoted_stream(capped, "/d/c/stdout", "ctx")
                .find("bytes left out; its first and last parts are kept in /d/c/stdout ...]\n"),
            std::string::npos);
}

}  // namespace
}  // namespace preflight
