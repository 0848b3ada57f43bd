// ridgecast-preflight-fixtures: each case's inputs, byte for byte as the case hands
// them to the baker, so a failing gate can be reproduced by hand with any baker build.
//
//   ridgecast-preflight-fixtures DIR
//
// For each case it creates DIR/CASE/dat_dir/ with the case's three archives and an
// empty DIR/CASE/out/, and writes nothing else; DIR itself may exist. Standard output
// then gives, per case, the command line the case runs with these paths and what the
// case requires of that run. A case folder that already exists is never written into,
// and a run that fails removes the case folders it created and the levels of DIR it
// created for them.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_facts.h"
#include "case_fixtures.h"
#include "check.h"
#include "digest.h"
#include "files.h"
#include "preflight_config.h"
#include "shell_word.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_WRITTEN = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_USAGE = 2;

// One case's inputs: registry order, as the suite lists the cases.
struct CaseInputs {
  const char* name;
  std::vector<CaseArchive> archives;
};

std::vector<CaseInputs> all_cases() {
  return {{ACCEPTS_CASE, acceptance_archives()}, {REJECTS_CASE, rejection_archives()}};
}

// The case folders this run created, and the levels of DIR it made for them, removed
// unless the run completed: a failed run leaves nothing behind it, and can simply be
// repeated.
struct CreatedFolders {
  std::vector<fs::path> paths;
  // DIR and those of its parents that were missing, outermost first. Removed only
  // when empty: whatever someone else put there meanwhile stays.
  std::vector<fs::path> levels;
  bool keep = false;

  CreatedFolders() = default;
  CreatedFolders(const CreatedFolders&) = delete;
  CreatedFolders& operator=(const CreatedFolders&) = delete;
  ~CreatedFolders() {
    if (keep) return;
    for (const fs::path& path : paths) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) ::rmdir(level->c_str());
  }
};

// DIR with any missing parents, each level that was missing recorded for removal.
void create_fixtures_dir(const fs::path& root, CreatedFolders& created) {
  std::vector<fs::path> missing;
  struct stat st;
  for (fs::path level = root; level.has_relative_path() && ::lstat(level.c_str(), &st) != 0 &&
                              errno == ENOENT;
       level = level.parent_path()) {
    missing.insert(missing.begin(), level);
  }
  // Recorded first: a failure half-way leaves some of them made.
  created.levels = missing;
  make_dirs(root, "create fixtures dir");
}

// A plain mkdir, exclusive: whatever is at `path` (a directory, a file, a link, even
// a dangling one) is in the way and named in the error.
void create_case_folder(const fs::path& path, CreatedFolders& created) {
  if (::mkdir(path.c_str(), 0777) != 0) {  // the kernel applies the umask
    fail_sys("create case folder", "mkdir", path.native(), errno);
  }
  created.paths.push_back(path);
}

std::string requirement_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += "    " + std::to_string(i + 1) + ". " + lines[i] + "\n";
  }
  return text;
}

std::string quoted_text(std::string_view text) { return "\"" + escaped_text(text) + "\""; }

std::string rejection_requirements(const fs::path& out) {
  const std::string either = "standard output or standard error contains ";
  return requirement_lines({
      "exit status not 0: a non-zero exit code, or an end by a signal",
      either + quoted_text(MODDER_TERM),
      either + quoted_text(MODDER_ID_TEXT),
      "afterwards nothing exists at " + shell_word((out / SIDECAR_NAME).native()) +
          " (a dangling link counts as nothing)",
  });
}

std::string acceptance_requirements(const fs::path& dat_dir, const fs::path& out,
                                    const std::vector<CaseArchive>& archives) {
  const fs::path sidecar = out / SIDECAR_NAME;
  std::vector<std::string> lines = {
      "exit status 0",
      shell_word((out / JSONL_NAME).native()) + " exists (links followed)",
      shell_word(sidecar.native()) + " exists (links followed)",
      "the sidecar is valid UTF-8",
  };
  // The digests of the files just written, read back as the case reads them.
  for (const CaseArchive& archive : archives) {
    const std::string digest = sha256_hex_of_file(dat_dir / archive.name);
    lines.push_back("the sidecar contains " + quoted_text(sidecar_line(archive.name, digest)));
  }
  for (const std::string_view text : PROVENANCE_TEXTS) {
    lines.push_back("the sidecar contains " + quoted_text(text));
  }
  return requirement_lines(lines);
}

// Writes every case's folder, then returns what to print about them.
std::string write_fixtures(const fs::path& root, CreatedFolders& created) {
  create_fixtures_dir(root, created);
  std::vector<CaseInputs> cases = all_cases();
  // Every folder first, so nothing is written when any of them is in the way.
  for (const CaseInputs& inputs : cases) create_case_folder(root / inputs.name, created);

  std::string text = "Fixtures of ridgecast_preflight in " + shell_word(root.native()) +
                     ", one folder per case.\n"
                     "Each case runs the baker once (standard input on /dev/null) and then\n"
                     "checks, in this order, what it requires. Texts are searched as exact,\n"
                     "case-sensitive substrings; \\t in a text stands for one TAB.\n";
  for (const CaseInputs& inputs : cases) {
    const fs::path dat_dir = root / inputs.name / "dat_dir";
    const fs::path out = root / inputs.name / "out";
    make_dirs(dat_dir, "create dat_dir");
    write_archives(dat_dir, inputs.archives);
    make_dirs(out, "create out");

    std::vector<std::string> command = {config::BAKER_PATH};
    for (std::string& arg : baker_arguments(dat_dir, out)) command.push_back(std::move(arg));
    text += "\n" + std::string(inputs.name) + "\n  run:\n    " + shell_command(command) +
            "\n  requires:\n";
    text += inputs.name == std::string_view(ACCEPTS_CASE)
                ? acceptance_requirements(dat_dir, out, inputs.archives)
                : rejection_requirements(out);
  }
  return text;
}

// All of `text` on standard output, which may be non-blocking (a terminal another
// program left so): a full pipe is waited out.
void print(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) {
        fail_sys("print fixtures", "poll", "stdout", errno);
      }
      continue;
    }
    if (n < 0) fail_sys("print fixtures", "write", "stdout", errno);
    // Would loop for ever.
    if (n == 0) fail("print fixtures: write stdout: failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string usage_text(std::string_view program) {
  return "Usage: " + std::string(program) +
         " DIR\n\n"
         "Writes each case's inputs into DIR/CASE: dat_dir/ with the three archives, byte\n"
         "for byte as the case gives them to the baker, and an empty out/. Prints the\n"
         "command line each case runs with those paths and what the case requires.\n"
         "DIR may exist; a case folder in it must not.\n\n"
         "Exit status: 0 when everything was written, 1 on an error (the case folders\n"
         "and the levels of DIR made are removed again), 2 for a wrong command line.\n";
}

int fixtures_main(int argc, const char* const* argv) {
  std::string program = "ridgecast-preflight-fixtures";
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    program = fs::path(argv[0]).filename().native();
  }
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << usage_text(program) << build_facts_text({config::VERSION, config::BAKER_PATH, config::BAKER_IS_STANDIN,
                                                         config::SCRATCH_VOLUME, ""})
              << std::flush;
    return std::cout ? EXIT_WRITTEN : EXIT_ERROR;
  }
  // After "--" a name may start with '-'; before it, such a word is a mistyped option.
  const bool ended_options = args.size() == 2 && args[0] == "--";
  if (ended_options) args.erase(args.begin());
  if (args.size() != 1 || args[0].empty() ||
      (!ended_options && args[0].size() > 1 && args[0][0] == '-')) {
    std::cerr << "error: expected one argument, the directory to write into\n"
              << "Run '" << program << " --help' for more.\n";
    return EXIT_USAGE;
  }

  // A reader that went away makes a failed write, handled like any other error,
  // rather than a death that would leave the folders behind without their text.
  std::signal(SIGPIPE, SIG_IGN);
  CreatedFolders created;
  try {
    std::error_code ec;
    const fs::path root = fs::absolute(fs::path(args[0]), ec);
    if (ec) fail_sys("create fixtures dir", "getcwd", "", ec.value());
    const std::string text = write_fixtures(root, created);
    print(text);
  } catch (const CheckFailure& failure) {
    std::cerr << "error: " << failure.message() << "\n";
    return EXIT_ERROR;
  } catch (const std::exception& failure) {  // a broken library
    std::cerr << "error: " << failure.what() << "\n";
    return EXIT_ERROR;
  }
  created.keep = true;
  return EXIT_WRITTEN;
}

}  // namespace
}  // namespace preflight

int main(int argc, char** argv) { return preflight::fixtures_main(argc, argv); }
