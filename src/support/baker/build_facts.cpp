#include "build_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "check.h"
#include "files.h"

namespace preflight {

std::string baker_state(const std::filesystem::path& baker) {
  struct stat info {};
  if (::stat(baker.c_str(), &info) != 0) return "not usable: " + describe_errno(errno);
  if (!S_ISREG(info.st_mode)) return "present, but not a regular file";
  // access() checks with the real ids; the suite never changes its ids, so they are
  // the ones the spawn is checked with. Root too needs an execute bit here.
  if (::access(baker.c_str(), X_OK) != 0) return "present, but not executable by this user";
  return "present and executable";
}

std::string build_facts_text(const std::filesystem::path& baker,
                             const std::filesystem::path& scratch_volume) {
  return "\nBuilt for:\n  baker           " + path_text(baker) + " (" + baker_state(baker) +
         ")\n  scratch volume  " + path_text(scratch_volume) + "\n";
}

}  // namespace preflight
