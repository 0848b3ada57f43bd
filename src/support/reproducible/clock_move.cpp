#include "clock_move.h"

#include <elf.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "check.h"
#include "unique_fd.h"

namespace preflight {

namespace {

// Up to `count` bytes at `offset`; fewer at the end of the file or on an error.
std::string read_at(int fd, std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = pread(fd, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// An unsigned integer of `size` bytes at `at` of `bytes`, in the file's byte order.
std::uint64_t field(const std::string& bytes, std::size_t at, std::size_t size, bool big_endian) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? i : size - 1 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

// The libraries an ELF file open at `fd` names (DT_NEEDED) that must come before any
// preloaded one: a sanitizer's shared runtime refuses to start otherwise. `headers` are
// its program headers, `entry_size` bytes each.
std::string first_library(int fd, const std::string& headers, std::uint64_t entry_size, bool wide, bool big) {
  // Where each field of a program header is, in each class.
  const std::size_t offset_at = wide ? 8 : 4, vaddr_at = wide ? 16 : 8, filesz_at = wide ? 32 : 16;
  const std::size_t word = wide ? 8 : 4;
  std::string dynamic;
  struct Load {
    std::uint64_t vaddr, offset, size;
  };
  std::vector<Load> loads;
  for (std::size_t at = 0; at + entry_size <= headers.size(); at += entry_size) {
    const std::uint64_t type = field(headers, at, 4, big);
    const std::uint64_t offset = field(headers, at + offset_at, word, big);
    const std::uint64_t size = field(headers, at + filesz_at, word, big);
    if (type == PT_LOAD) loads.push_back({field(headers, at + vaddr_at, word, big), offset, size});
    if (type == PT_DYNAMIC && size <= PROGRAM_HEADERS_MAX) dynamic = read_at(fd, offset, static_cast<std::size_t>(size));
  }
  // Each entry: a tag and a value, a word each.
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> strtab;
  for (std::size_t at = 0; at + 2 * word <= dynamic.size(); at += 2 * word) {
    const std::uint64_t tag = field(dynamic, at, word, big);
    const std::uint64_t value = field(dynamic, at + word, word, big);
    if (tag == DT_NULL) break;
    if (tag == DT_NEEDED) needed.push_back(value);
    if (tag == DT_STRTAB) strtab = value;
  }
  if (!strtab) return "";
  // The string table's place in the file, from the loaded segment that holds it.
  std::optional<std::uint64_t> table;
  for (const Load& load : loads) {
    if (*strtab >= load.vaddr && *strtab < load.vaddr + load.size) table = *strtab - load.vaddr + load.offset;
  }
  if (!table) return "";
  for (const std::uint64_t name_at : needed) {
    std::string name = read_at(fd, *table + name_at, 256);
    name.resize(std::min(name.find('\0'), name.size()));
    for (const char* runtime : {"libasan.so", "libtsan.so", "libhwasan.so", "libmsan.so"}) {
      if (name.rfind(runtime, 0) == 0) return name;
    }
  }
  return "";
}

// Whether the ELF file open at `fd`, whose first bytes are `head`, has an interpreter.
LinkageFound elf_linkage(int fd, const std::string& head, const std::string& path) {
  const bool wide = static_cast<unsigned char>(head[EI_CLASS]) == ELFCLASS64;
  const bool big = static_cast<unsigned char>(head[EI_DATA]) == ELFDATA2MSB;
  const std::size_t header_size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (head.size() < header_size) return {Linkage::Unknown, path, path + " is a truncated ELF file", ""};
  // e_phoff, e_phentsize and e_phnum, where each class puts them.
  const std::uint64_t phoff = wide ? field(head, 32, 8, big) : field(head, 28, 4, big);
  const std::uint64_t entry_size = field(head, wide ? 54 : 42, 2, big);
  const std::uint64_t count = field(head, wide ? 56 : 44, 2, big);
  const std::size_t least = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  if (entry_size < least || count * entry_size > PROGRAM_HEADERS_MAX) {
    return {Linkage::Unknown, path, path + " has program headers past what is read", ""};
  }
  const std::string headers = read_at(fd, phoff, static_cast<std::size_t>(count * entry_size));
  for (std::uint64_t i = 0; (i + 1) * entry_size <= headers.size(); ++i) {
    if (field(headers, static_cast<std::size_t>(i * entry_size), 4, big) == PT_INTERP) {
      return {Linkage::Dynamic, path, "", first_library(fd, headers, entry_size, wide, big)};
    }
  }
  if (headers.size() < count * entry_size) return {Linkage::Unknown, path, path + " is a truncated ELF file", ""};
  return {Linkage::Static, path, "", ""};
}

}  // namespace

LinkageFound linkage_of(const std::string& path) {
  std::string program = path;
  for (int depth = 0; depth <= INTERPRETER_DEPTH; ++depth) {
    int fd;
    do {
      fd = open(program.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {Linkage::Unknown, program, system_error_text("", "open", program, errno).substr(2), ""};
    const UniqueFd file(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      return {Linkage::Unknown, program, system_error_text("", "fstat", program, errno).substr(2), ""};
    }
    if (!S_ISREG(st.st_mode)) return {Linkage::Unknown, program, program + " is not a regular file", ""};
    // The larger of an ELF header and a "#!" line the kernel reads (256 bytes on 6.x).
    const std::string head = read_at(fd, 0, 256);
    if (head.size() >= EI_NIDENT && head.compare(0, SELFMAG, ELFMAG) == 0) return elf_linkage(fd, head, program);
    if (head.compare(0, 2, "#!") != 0) {
      return {Linkage::Unknown, program, program + " is neither an ELF program nor a script", ""};
    }
    // The interpreter: after "#!" and blanks, up to a blank or the line's end.
    std::size_t from = 2;
    while (from < head.size() && (head[from] == ' ' || head[from] == '\t')) ++from;
    std::size_t to = from;
    while (to < head.size() && head[to] != ' ' && head[to] != '\t' && head[to] != '\n') ++to;
    if (to == from) return {Linkage::Unknown, program, program + " names no interpreter", ""};
    program = head.substr(from, to - from);
  }
  return {Linkage::Unknown, program, "scripts are nested past " + std::to_string(INTERPRETER_DEPTH) + " levels", ""};
}

std::string installed_faketime() {
  for (const char* library : FAKETIME_LIBRARIES) {
    struct stat st;
    if (stat(library, &st) == 0 && S_ISREG(st.st_mode)) return library;
  }
  return "";
}

ClockMove clock_move_for(const std::string& baker, const std::string& installed) {
  if (installed.empty()) return {"", "libfaketime is not installed (Debian's package libfaketime adds it)"};
  const LinkageFound found = linkage_of(baker);
  switch (found.linkage) {
    case Linkage::Dynamic:
      if (!found.first_library.empty()) {
        return {"", (found.program == baker ? "the baker" : "the baker's interpreter " + found.program) +
                        " is linked with " + found.first_library +
                        ", which must come before any preloaded library"};
      }
      return {installed, ""};
    case Linkage::Static:
      return {"", (found.program == baker ? "the baker is" : "the baker's interpreter " + found.program + " is") +
                      std::string(" statically linked, which a preloaded library does not reach")};
    case Linkage::Unknown:
      break;
  }
  return {"", "how the baker is linked could not be told (" + found.why + ")"};
}

std::string clock_offset(std::chrono::duration<double> offset) {
  // With a point, as libfaketime reads it in the C locale, its own until the baker sets one.
  char text[64];
  std::snprintf(text, sizeof text, "%+.6f", offset.count());
  return text;
}

FaketimeShared::FaketimeShared() {
  // Names of this process and moment: two checks at once (--repeat) make their own.
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(now);
  const std::string sem_name = "/ridgecast-preflight-faketime-sem-" + tag;
  const std::string shm_name = "/ridgecast-preflight-faketime-shm-" + tag;
  sem_t* made = sem_open(sem_name.c_str(), O_CREAT | O_EXCL, 0600, 1);
  if (made == SEM_FAILED) return;
  sem_close(made);
  const int fd = shm_open(shm_name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  // The clock's shared state, a 64-bit count, zero to start.
  if (fd < 0 || ftruncate(fd, 8) != 0) {
    if (fd >= 0) {
      close(fd);
      shm_unlink(shm_name.c_str());
    }
    sem_unlink(sem_name.c_str());
    return;
  }
  close(fd);
  semaphore = sem_name;
  memory = shm_name;
  value = sem_name + " " + shm_name;
}

FaketimeShared::~FaketimeShared() {
  if (value.empty()) return;
  sem_unlink(semaphore.c_str());
  shm_unlink(memory.c_str());
}

std::vector<std::string> with_clock_moved(std::vector<std::string> environment, const std::string& library,
                                          const std::string& faketime, const std::string& shared) {
  constexpr std::string_view PRELOAD = "LD_PRELOAD=";
  const std::string_view names[] = {"FAKETIME=", "FAKETIME_DONT_FAKE_MONOTONIC=", "FAKETIME_SHARED="};
  std::vector<std::string> entries;
  bool preloaded = false;
  for (std::string& entry : environment) {
    if (entry.compare(0, PRELOAD.size(), PRELOAD) == 0) {
      if (preloaded) continue;
      // A library of the environment's own stays, after this one.
      const std::string rest = entry.substr(PRELOAD.size());
      entry = std::string(PRELOAD) + library + (rest.empty() ? "" : ":" + rest);
      preloaded = true;
    } else if (std::any_of(std::begin(names), std::end(names),
                           [&entry](std::string_view name) { return entry.compare(0, name.size(), name) == 0; })) {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  if (!preloaded) entries.push_back(std::string(PRELOAD) + library);
  entries.push_back(std::string(names[0]) + faketime);
  entries.push_back(std::string(names[1]) + "1");
  if (!shared.empty()) entries.push_back(std::string(names[2]) + shared);
  return entries;
}

std::string shift_text(std::chrono::seconds shift) {
  const long long total = shift.count();
  return std::to_string(total / 86400) + " days, " + std::to_string(total % 86400 / 3600) + " h " +
         std::to_string(total % 3600 / 60) + " min " + std::to_string(total % 60) + " s";
}

}  // namespace preflight
