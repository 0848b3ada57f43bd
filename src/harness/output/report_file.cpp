#include "report_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "check.h"
#include "report_open.h"
#include "utf8.h"

namespace preflight {

namespace {

constexpr std::string_view CONTEXT = "junit report";

// A name taken between unlinking and linking again; past this many, give up.
constexpr int LINK_ATTEMPTS = 100;

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside the report's place, named after it: ".NAME.XXXXXXXX". O_EXCL and
// O_NOFOLLOW: never a file or link someone else put there.
void create_named(ReportFile& report) {
  const auto slash = report.place.rfind('/');
  const std::string prefix = directory_of(report.place) + "/." +
                             report.place.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    std::string name = prefix + suffix;
    // O_CLOEXEC: a baker started by a case must not inherit it. 0666: the umask applies.
    const int fd =
        open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      report.file.reset(fd);
      report.temp_path = std::move(name);
      return;
    }
    if (errno != EEXIST || attempt == LINK_ATTEMPTS) fail_sys(CONTEXT, "open", name, errno);
  }
}

void write_all(const ReportFile& report, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(report.file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(CONTEXT, "write", report.path, errno);
    if (n == 0) fail(std::string(CONTEXT) + ": write " + decode_lossy(report.path) +
                     ": failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether /proc names `fd`, as linkat needs it to give an unnamed file a name: a bare
// sandbox may have no /proc, or one of another process's.
bool proc_names(int fd) {
  struct stat by_fd {};
  struct stat by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::stat(proc_name(fd).c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// Gives the unnamed file the place's name. linkat will not replace a name, so one that
// appeared since the start (another run, a person) is removed first: at no moment is
// there anything at the place but nothing or the whole document.
void link_in_place(const ReportFile& report) {
  const std::string self = proc_name(report.file.fd);
  for (int attempt = 0;; ++attempt) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, report.place.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return;
    }
    if (errno != EEXIST || attempt == LINK_ATTEMPTS) {
      fail_sys(CONTEXT, "linkat", report.path, errno);
    }
    if (::unlink(report.place.c_str()) != 0 && errno != ENOENT) {
      fail_sys(CONTEXT, "unlink", report.path, errno);
    }
  }
}

// Where a link at `path` leads, for the document to take that name; the link stays.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) fail_sys(CONTEXT, "realpath", path, errno);
  std::string place = real;
  std::free(real);
  return place;
}

}  // namespace

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path(std::move(other.path)),
      place(std::move(other.place)),
      file(std::move(other.file)),
      temp_path(std::exchange(other.temp_path, {})),
      direct(other.direct) {}

ReportFile::~ReportFile() {
  if (!temp_path.empty()) ::unlink(temp_path.c_str());
}

ReportFile start_report_file(const std::string& path, bool unnamed) {
  ReportFile report;
  report.path = path;
  report.place = path;
  struct stat link {};
  const bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  struct stat st {};
  // Followed, as /dev/stdout leads to what descriptor 1 is.
  const bool reached = ::stat(path.c_str(), &st) == 0;
  // A link that leads nowhere: writing through it would make a file wherever it points.
  if (is_link && !reached) fail_sys(CONTEXT, "stat", path, errno);
  if (reached && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    report.file = open_direct(CONTEXT, path, st.st_mode);
    report.direct = true;
    return report;
  }
  if (is_link && S_ISREG(st.st_mode)) {
    if (UniqueFd stream = standard_stream_for(st)) {
      report.file = std::move(stream);
      report.direct = true;
      return report;
    }
  }
  if (is_link) report.place = resolved(path);
  const std::string dir = directory_of(report.place);
  if (unnamed) {
    // O_CLOEXEC as above; 0666: the umask applies, as to any file the suite creates.
    report.file.reset(open_retrying(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    // EOPNOTSUPP: a filesystem without unnamed files; EISDIR: a kernel that does not
    // know the flag, and took the open for one of the directory.
    if (!report.file && errno != EOPNOTSUPP && errno != EISDIR) {
      fail_sys(CONTEXT, "open", dir, errno);
    }
    // Without /proc it could never be given a name: a named file instead, before
    // anything at the place is removed.
    if (report.file && !proc_names(report.file.fd)) report.file.reset();
  }
  if (!report.file) create_named(report);
  if (::unlink(report.place.c_str()) != 0 && errno != ENOENT) {
    fail_sys(CONTEXT, "unlink", path, errno);
  }
  return report;
}

void put_report_in_place(ReportFile& report, std::string_view document) {
  write_all(report, document);
  if (report.direct) {
    if (::close(report.file.release()) != 0) fail_sys(CONTEXT, "close", report.path, errno);
    return;
  }
  // The data reaches the disk before the name does, so even a machine that goes down
  // leaves no empty file at path.
  int synced;
  do {
    synced = ::fsync(report.file.fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) fail_sys(CONTEXT, "fsync", report.path, errno);
  if (report.temp_path.empty()) {
    link_in_place(report);
  } else {
    if (::rename(report.temp_path.c_str(), report.place.c_str()) != 0) {
      fail_sys(CONTEXT, "rename", report.path, errno);
    }
    report.temp_path.clear();
  }
  report.file.reset();
}

}  // namespace preflight
