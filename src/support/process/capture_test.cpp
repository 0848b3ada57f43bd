#include "capture.h"

#include <gtest/gtest.h>

#include <dirent.h>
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
// goes back once it spills.
TEST(Capture, SpillsPastTheThresholdIntoAFileWithNoNameAndKeepsEveryByte) {
  TestDir t;
  const std::string bytes = patterned(3 * SPILL_THRESHOLD + 12345);
  Capture capture = spilling(t.path.native(), {});
  feed(capture, std::string_view(bytes).substr(0, SPILL_THRESHOLD), 65536);
  EXPECT_FALSE(capture.spill) << "exactly the threshold stays in memory";
  feed(capture, std::string_view(bytes).substr(SPILL_THRESHOLD), 65536);
  ASSERT_TRUE(capture.spill);
  EXPECT_EQ(capture.memory.capacity(), std::string().capacity());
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
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spilled" : "ends kept");
    Capture a = spill ? spilling(t.path.native(), {}) : head_and_tail({});
    feed(a, under, 65536);
    EXPECT_TRUE(quoted_stream(a, "/d/c/stdout", "ctx") == under);
    Capture b = spill ? spilling(t.path.native(), {}) : head_and_tail({});
    feed(b, over, 65536);
    EXPECT_TRUE(quoted_stream(b, "/d/c/stdout", "ctx") == expected_over);
  }
}

}  // namespace
}  // namespace preflight
