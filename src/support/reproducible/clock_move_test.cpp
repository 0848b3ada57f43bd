#include "clock_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "subprocess.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 64-bit little-endian ELF file with one program header of type `type` (3: PT_INTERP,
// a dynamically linked program; 1: PT_LOAD only, a static one).
std::string elf64(unsigned char type) {
  std::string bytes = {
      '\x7f', 'E', 'L', 'F',  // e_ident: magic
      2,                      // EI_CLASS: ELFCLASS64
      1,                      // EI_DATA: little-endian
      1,                      // EI_VERSION
      0, 0, 0, 0, 0, 0, 0, 0, 0,  // EI_OSABI, EI_ABIVERSION, padding
      2, 0,                   // e_type: ET_EXEC
      0x3e, 0,                // e_machine: x86-64
      1, 0, 0, 0,             // e_version
      0, 0, 0, 0, 0, 0, 0, 0,  // e_entry
      64, 0, 0, 0, 0, 0, 0, 0,  // e_phoff: right after this header
      0, 0, 0, 0, 0, 0, 0, 0,  // e_shoff
      0, 0, 0, 0,             // e_flags
      64, 0,                  // e_ehsize
      56, 0,                  // e_phentsize
      1, 0,                   // e_phnum
      0, 0, 0, 0, 0, 0,       // e_shentsize, e_shnum, e_shstrndx
  };
  std::string header(56, '\0');  // p_type first, the rest zero
  header[0] = static_cast<char>(type);
  return bytes + header;
}

// `value` as `size` little-endian bytes.
std::string le(std::uint64_t value, int size) {
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// A dynamically linked 64-bit program that needs `library` (DT_NEEDED): the header of
// elf64 with three program headers, its dynamic section and string table after them.
std::string elf64_needing(const std::string& library) {
  constexpr std::uint64_t BASE = 0x400000;  // where the one loaded segment is mapped
  constexpr std::uint64_t DYNAMIC = 64 + std::uint64_t{3} * 56;  // after the header and program headers
  constexpr std::uint64_t STRINGS = DYNAMIC + std::uint64_t{3} * 16;
  const std::string strings = std::string(1, '\0') + library + '\0';
  std::string bytes = elf64(3).substr(0, 64);
  bytes[56] = 3;  // e_phnum
  const auto header = [](std::uint32_t type, std::uint64_t offset, std::uint64_t vaddr, std::uint64_t size) {
    return le(type, 4) + le(0, 4) +       // p_type, p_flags
           le(offset, 8) + le(vaddr, 8) +  // p_offset, p_vaddr
           le(vaddr, 8) +                  // p_paddr
           le(size, 8) + le(size, 8) +     // p_filesz, p_memsz
           le(0, 8);                       // p_align
  };
  bytes += header(3, 0, 0, 0);                                           // PT_INTERP
  bytes += header(1, 0, BASE, STRINGS + strings.size());                 // PT_LOAD: the whole file
  bytes += header(2, DYNAMIC, BASE + DYNAMIC, 48);                       // PT_DYNAMIC
  bytes += le(1, 8) + le(1, 8);                                          // DT_NEEDED: the name at 1
  bytes += le(5, 8) + le(BASE + STRINGS, 8);                             // DT_STRTAB
  bytes += le(0, 8) + le(0, 8);                                          // DT_NULL
  return bytes + strings;
}

TEST(ClockMove, TellsHowABakerIsLinkedWithoutEverBlocking) {
  const TestDir dir;
  const std::string dynamic = dir.write("dynamic", elf64(3), 0755).native();
  const std::string fixed = dir.write("static", elf64(1), 0755).native();
  const std::string fifo = (dir.path / "fifo").native();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Row {
    const char* name;
    std::string content;  // empty: the path as it is
    Linkage linkage;
    std::string program;  // the ELF file judged, or the one that could not be
  };
  const Row rows[] = {
      {"an ELF program with an interpreter", elf64(3), Linkage::Dynamic, ""},
      {"one that needs a library", elf64_needing("libc.so.6"), Linkage::Dynamic, ""},
      {"one without", elf64(1), Linkage::Static, ""},
      {"a script run by a dynamic program", "#! " + dynamic + " -e\necho\n", Linkage::Dynamic, dynamic},
      {"a script run by a script run by a static one", "#!" + (dir.path / "run-static").native() + "\n",
       Linkage::Static, fixed},
      {"an ELF header cut short", elf64(3).substr(0, 40), Linkage::Unknown, ""},
      {"program headers past the file's end", elf64(3).substr(0, 70), Linkage::Unknown, ""},
      {"neither a program nor a script", "MZ", Linkage::Unknown, ""},
      {"a script that names nothing", "#!\n", Linkage::Unknown, ""},
  };
  dir.write("run-static", "#!" + fixed + "\n", 0755);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.write("baker", row.content, 0755).native();
    const LinkageFound found = linkage_of(path);
    EXPECT_EQ(found.linkage, row.linkage) << found.why;
    EXPECT_EQ(found.program, row.program.empty() ? path : row.program);
    EXPECT_EQ(found.why.empty(), row.linkage != Linkage::Unknown) << found.why;
  }
  const LinkageFound at_fifo = linkage_of(fifo);
  EXPECT_EQ(at_fifo.linkage, Linkage::Unknown);
  EXPECT_EQ(at_fifo.why, fifo + " is not a regular file");

  // What a message says when the clock cannot be moved, and the library when it can.
  EXPECT_EQ(clock_move_for(dynamic, "/lib/faketime.so").library, "/lib/faketime.so");
  EXPECT_EQ(clock_move_for(dynamic, "").why_not,
            "libfaketime is not installed (Debian's package libfaketime adds it)");
  EXPECT_EQ(clock_move_for(fixed, "/lib/faketime.so").why_not,
            "the baker is statically linked, which a preloaded library does not reach");
  EXPECT_EQ(clock_move_for(dir.write("needs-libc", elf64_needing("libc.so.6"), 0755).native(), "/lib/ft.so").library,
            "/lib/ft.so");
  const std::string sanitized = dir.write("sanitized", elf64_needing("libasan.so.8"), 0755).native();
  EXPECT_EQ(linkage_of(sanitized).first_library, "libasan.so.8");
  EXPECT_EQ(clock_move_for(sanitized, "/lib/ft.so").why_not,
            "the baker is linked with libasan.so.8, which must come before any preloaded library");
  EXPECT_EQ(clock_move_for((dir.path / "run-static").native(), "/lib/faketime.so").why_not,
            "the baker's interpreter " + fixed + " is statically linked, which a preloaded library does not reach");
}

TEST(ClockMove, TheEnvironmentPreloadsTheLibraryAndMovesOnlyTheWallClock) {
  EXPECT_EQ(with_clock_moved({"A=1", "LD_PRELOAD=/own.so", "FAKETIME=+1", "B=2"}, "/ft.so", clock_offset(-1.25s)),
            (std::vector<std::string>{"A=1", "LD_PRELOAD=/ft.so:/own.so", "B=2", "FAKETIME=-1.250000",
                                      "FAKETIME_DONT_FAKE_MONOTONIC=1"}));
  EXPECT_EQ(with_clock_moved({"LD_PRELOAD="}, "/ft.so", clock_offset(CLOCK_SHIFT)),
            (std::vector<std::string>{"LD_PRELOAD=/ft.so", "FAKETIME=+34578433.000000",
                                      "FAKETIME_DONT_FAKE_MONOTONIC=1"}));
  EXPECT_EQ(shift_text(CLOCK_SHIFT), "400 days, 5 h 7 min 13 s");
}

// Where libfaketime is installed, a program started with a moved clock reads the wall
// clock that far ahead, whatever its time zone, and whether it asks in UTC or not.
TEST(ClockMove, AChildReadsTheClockMovedAsSet) {
  const std::string library = installed_faketime();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed (Debian's package libfaketime adds it)";
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (const char* tz : {"UTC", "<+1430>-14:30"}) {
    for (const char* utc : {"+%s", "-u"}) {
      SCOPED_TRACE(std::string(tz) + " " + utc);
      std::vector<std::string> args =
          with_clock_moved({"PATH=/usr/bin:/bin", std::string("TZ=") + tz}, library, clock_offset(CLOCK_SHIFT));
      args.insert(args.begin(), "-i");
      for (const char* word : {"/bin/date", utc, "+%s"}) args.emplace_back(word);
      if (std::string(utc) == "+%s") args.pop_back();
      const long long before = now();
      const CapturedRun run = run_captured("/usr/bin/env", args, "run date");
      const long long after = now();
      ASSERT_EQ(run.status, 0) << run.stderr_bytes;
      const long long moved = std::stoll(run.stdout_bytes);
      EXPECT_GE(moved, before + CLOCK_SHIFT.count());
      EXPECT_LE(moved, after + CLOCK_SHIFT.count() + 1);
    }
  }
}

}  // namespace
}  // namespace preflight
