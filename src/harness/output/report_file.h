// The --junit file: at its path whole, or not at all. A CI report step parses
// whatever file it finds there, so a run killed before the end must leave no empty or
// half-written file, and no report of an earlier run that would pass for this one's.
#pragma once

#include <string>
#include <string_view>

#include "unique_fd.h"

namespace preflight {

struct ReportFile {
  ReportFile() = default;
  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ~ReportFile();

  std::string path;  // as the command line gave it
  // The name the document takes: path itself, or, when path is a symbolic link to a
  // regular file, what it resolves to; the link itself is never changed.
  std::string place;
  // Where the document is written: an unnamed file in place's directory, or
  // `temp_path`, or (when `direct`) what is at path itself.
  UniqueFd file;
  // A named temporary file beside path, for a filesystem without unnamed ones;
  // removed on destruction unless it was put in place. Empty: none.
  std::string temp_path;
  // path names a character device or a FIFO (/dev/null, /dev/stdout), or leads to the
  // file that is the suite's own standard output or error: there is no file to
  // replace, and the document is written into it as it is.
  bool direct = false;
};

// Checks that a report can be put at `path` and removes an earlier file there, so no
// stale report outlives the start of the run: creates the file the document will be
// written to, in the directory of its place (`O_TMPFILE`, when /proc can name it for
// linkat; a named temporary file where the filesystem has no unnamed files or there is
// no /proc, or when `unnamed` is false, which tests use), and only then removes what
// was there. A link at path is never removed or replaced: a link to a regular file is
// written through, the file it resolves to replaced as a file at path would be; one to
// the suite's own standard output or error (/dev/stdout on a file) gets the document
// through that descriptor, after what the console wrote. A character device or a FIFO
// at path is opened to write into instead, never waiting: a FIFO must have a reader
// already. Throws CheckFailure "junit report: CALL PATH: DESCRIPTION", "junit report:
// PATH is a FIFO that no process has open for reading", or "junit report: PATH is a
// socket: the report is written only to a file, a character device or a FIFO" (a block
// device likewise).
ReportFile start_report_file(const std::string& path, bool unnamed = true);

// Writes `document`, syncs it, and only then gives it path's name, replacing
// whatever appeared there meanwhile. Throws CheckFailure as above; path is then left
// without a file.
void put_report_in_place(ReportFile& report, std::string_view document);

}  // namespace preflight
