/*
 * Decides whether two report paths and an evidence folder can be used together, and creates
 * missing parent directories. Each report path is reduced to its resolved path plus the identity
 * of the file there, if one exists; the reports are compared with each other first, then each with
 * the resolved folder. The check only reads the filesystem and returns the first conflict it
 * finds.
 */
#include "report_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <tuple>

#include "files.h"
#include "report_open.h"
#include "utf8.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

// Where a report lands: the path with every link on the way resolved as far as what
// exists, and the file it leads to, if one exists; none of it for a stream.
struct Landing {
  std::string path;
  bool stream = false;
  bool file = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Links are followed as far as the path exists and the rest is normalised as text, so d/r.xml and
// d/./r.xml compare equal before either exists. An error falls back to the textual form.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fs::path(path).lexically_normal().native();
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute.lexically_normal() : canonical).native();
}

Landing landing(const std::string& path) {
  Landing at{resolved(path)};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return at;
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) ||
      (S_ISREG(st.st_mode) && standard_stream_for(st))) {
    at.stream = true;
  } else if (S_ISREG(st.st_mode)) {
    at.file = true;
    at.dev = st.st_dev;
    at.ino = st.st_ino;
  }
  return at;
}

// Whether `inner` is `outer` or lies below it.
bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  // The slash keeps a mere shared beginning from matching: /d/evidence.xml does not start with
  // /d/evidence/.
  const std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return inner.starts_with(prefix);
}

}  // namespace

std::optional<std::string> report_paths_conflict(const std::optional<std::string>& junit,
                                                 const std::optional<std::string>& summary,
                                                 const std::optional<std::string>& artifacts) {
  const std::optional<Landing> junit_at = junit ? std::optional(landing(*junit)) : std::nullopt;
  const std::optional<Landing> summary_at = summary ? std::optional(landing(*summary)) : std::nullopt;
  // Equal paths catch a file that does not exist yet; device and inode catch hard links, whose
  // paths differ.
  if (junit_at && summary_at && !junit_at->stream && !summary_at->stream &&
      (junit_at->path == summary_at->path ||
       (junit_at->file && summary_at->file && junit_at->dev == summary_at->dev && junit_at->ino == summary_at->ino))) {
    return "--junit " + decode_lossy(*junit) + " and --summary " + decode_lossy(*summary) +
           " lead to one file: each report needs a file of its own";
  }
  if (artifacts) {
    const std::string folder = resolved(*artifacts);
    for (const auto& [option, path, at] : {std::tuple{"--junit", junit, junit_at}, std::tuple{"--summary", summary, summary_at}}) {
      if (at && !at->stream && within(at->path, folder)) {
        return std::string(option) + " " + decode_lossy(*path) + " lies inside the --artifacts folder " +
               decode_lossy(*artifacts) + ", which the cases' evidence fills: put the report beside it";
      }
    }
  }
  return std::nullopt;
}

void make_report_parents(std::string_view context, const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  struct stat st {};
  // lstat does not follow a final link, so a dangling one counts as existing and is left alone; so
  // is a path that fails with anything but ENOENT.
  if (::lstat(parent.c_str(), &st) == 0 || errno != ENOENT) return;
  make_dirs(parent, context);
}

}  // namespace preflight
