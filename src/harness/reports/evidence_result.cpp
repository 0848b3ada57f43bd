/*
 * Carries what a case reported into its result and, when evidence was kept, describes the case in
 * a JSON file written into the evidence directory. The text is composed in memory from the result
 * and the report together, then written through the directory's descriptor. The verdict, message
 * and times must be in the result beforehand, since the JSON reads them from there. A failed write
 * becomes one more notice and does not change the verdict. The notices move into the result only
 * after that, and a line on what was not kept is added last.
 */
#include "evidence_result.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "check.h"
#include "quote.h"
#include "unique_fd.h"

namespace preflight {

namespace {

constexpr char RESULT_NAME[] = "result.json";

// Failed and Ignored both leave the switch and share the final return; there is no default, so a
// compiler that checks enum switches can point out a verdict added later.
std::string verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::TimedOut:
      return "timed_out";
    case Verdict::Failed:
    case Verdict::Ignored:  // an ignored case never runs, so never keeps anything
      break;
  }
  return "failed";
}

std::string baker_json(const std::optional<BakerUse>& use) {
  if (!use) return "null";
  return R"({"user_time": )" + json_number(use->user_time) + R"(, "system_time": )" +
         json_number(use->system_time) + R"(, "max_rss": )" + std::to_string(use->max_rss) +
         R"(, "stdout_bytes": )" + std::to_string(use->stdout_bytes) + R"(, "stderr_bytes": )" +
         std::to_string(use->stderr_bytes) + "}";
}

// "0644": permission bits as chmod takes them.
std::string mode_json(std::uint32_t mode) {
  // Room for any 32-bit value: 11 octal digits, two quotes and the terminator make 14 bytes. The
  // usual mode takes 7.
  char text[16];
  std::snprintf(text, sizeof text, "\"%04o\"", static_cast<unsigned>(mode));
  return text;
}

// A kept file: its path, size, whether it is a link, the bytes a stream kept by its
// ends left out; the mode it had in the workspace (null for the suite's own) and, when
// it was kept, the mode of the copy.
std::string file_json(const KeptFile& file, bool kept) {
  std::string text = R"({"path": )" + quoted(file.path) + R"(, "size": )" + std::to_string(file.size) +
                     R"(, "link": )" + (file.link ? "true" : "false");
  // Written only when bytes were dropped, so the key's presence alone tells a reader that the copy
  // has a gap.
  if (file.left_out != 0) text += R"(, "left_out": )" + std::to_string(file.left_out);
  text += R"(, "mode": )" + (file.mode ? mode_json(*file.mode) : "null");
  if (kept) text += R"(, "kept_mode": )" + mode_json(file.kept_mode);
  return text + "}";
}

std::string quoted_or_null(const std::optional<std::string>& text) {
  return text ? quoted(*text) : "null";
}

// Requires report.kept to be set: the lists below are read through it unchecked, and
// take_case_report calls this only inside that test. The kept files come as a separate argument,
// in which result.json itself does not appear yet.
std::string result_json(const CaseDescriptor& desc, const CaseResult& result,
                        const CaseReport& report, const std::vector<KeptFile>& files,
                        std::chrono::system_clock::time_point run_started) {
  std::optional<std::string> reason;
  if (result.verdict == Verdict::TimedOut) reason = "time limit exceeded";
  // Comes second so that it wins: a case that both timed out and was interrupted gives
  // "interrupted" as its reason.
  if (result.interrupted_by != 0) reason = "interrupted";
  std::optional<int> status;
  // The call's own status is the fallback, so "wait_status" can hold a number while "baker" is
  // null.
  if (result.baker) status = result.baker->status;
  else if (report.baker_call) status = report.baker_call->status;
  std::string text = "{\n";
  text += R"(  "name": )" + quoted(desc.name) + ",\n";
  // Under --repeat: which run of the case this is the evidence of.
  if (result.repeat > 0) text += R"(  "run": )" + std::to_string(result.repeat) + ",\n";
  text += R"(  "verdict": ")" + verdict_name(result.verdict) + "\",\n";
  text += R"(  "reason": )" + quoted_or_null(reason) + ",\n";
  text += R"(  "judged": )" + std::string(result.judged ? "true" : "false") + ",\n";
  text += R"(  "message": )" + quoted(result.message) + ",\n";
  text += R"(  "run_started_at": )" + quoted(iso_utc_text(run_started)) + ",\n";
  text += R"(  "started_at": )" +
          quoted_or_null(result.started_at ? std::optional(iso_utc_text(*result.started_at))
                                           : std::nullopt) +
          ",\n";
  text += R"(  "baker_path": )" +
          quoted_or_null(report.baker_path.empty() ? std::nullopt
                                                   : std::optional(report.baker_path)) +
          ",\n";
  text += R"(  "wait_status": )" + (status ? std::to_string(*status) : "null") + ",\n";
  text += R"(  "baker_end": )" +
          quoted_or_null(status ? std::optional(wait_status_text(*status)) : std::nullopt) + ",\n";
  text += R"(  "time": )" + json_number(result.time.count()) + ",\n";
  text += R"(  "baker": )" + baker_json(result.baker) + ",\n";
  text += R"(  "notices": [)";
  // These are the report's notices, not the result's: take_case_report moves them across only
  // after this text is built, so a failure to write the file cannot appear in it.
  for (std::size_t i = 0; i < report.notices.size(); ++i) {
    text += (i == 0 ? "" : ", ") + quoted(report.notices[i]);
  }
  text += "],\n";
  text += R"(  "files": [)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    text += (i == 0 ? "\n    " : ",\n    ") + file_json(files[i], true);
  }
  text += "\n  ],\n";
  text += R"(  "skipped": [)";
  for (std::size_t i = 0; i < report.kept->skipped.size(); ++i) {
    text += (i == 0 ? "" : ", ") + quoted(report.kept->skipped[i]);
  }
  text += "],\n";
  text += R"(  "links": [)";
  for (std::size_t i = 0; i < report.kept->links.size(); ++i) {
    const KeptLink& link = report.kept->links[i];
    text += (i == 0 ? "\n    " : ",\n    ") + std::string(R"({"path": )") + quoted(link.path) +
            R"(, "target": )" + quoted(link.target) + "}";
  }
  // An empty list closes on its own line as []; otherwise the bracket goes on a new line after the
  // last entry.
  text += report.kept->links.empty() ? "],\n" : "\n  ],\n";
  text += R"(  "over_cap": [)";
  for (std::size_t i = 0; i < report.kept->over_cap.size(); ++i) {
    // False leaves out "kept_mode", as a file over the cap has no copy whose mode could be given.
    text += (i == 0 ? "\n    " : ",\n    ") + file_json(report.kept->over_cap[i], false);
  }
  text += report.kept->over_cap.empty() ? "],\n" : "\n  ],\n";
  const NotListed& not_listed = report.kept->not_listed;
  text += R"(  "not_listed": {"files": )" + std::to_string(not_listed.files) + R"(, "skipped": )" +
          std::to_string(not_listed.skipped) + R"(, "links": )" + std::to_string(not_listed.links) +
          R"(, "over_cap": )" + std::to_string(not_listed.over_cap) + "}\n";
  return text + "}\n";
}

// The error text, or nothing when the whole file was written.
std::optional<std::string> write_result(int dir_fd, const std::string& shown,
                                        const std::string& bytes) {
  constexpr std::string_view CONTEXT = "evidence result";
  int fd;
  do {
    // O_EXCL|O_NOFOLLOW: nothing in DIR/CASE is overwritten or followed; O_CLOEXEC: a
    // baker started by the other case must not inherit it.
    fd = openat(dir_fd, RESULT_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error_text(CONTEXT, "openat", shown, errno);
  UniqueFd file(fd);
  std::optional<std::string> error;
  // A write may take only part of the bytes: of 5000, a first call that takes 4096 leaves done at
  // 4096, and the next call offers the remaining 904. An interrupted call is repeated from the
  // same place.
  for (std::size_t done = 0; done < bytes.size() && !error;) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 makes no progress and sets no errno, so it is reported as EIO; going on could
    // loop forever.
    if (n <= 0) {
      error = system_error_text(CONTEXT, "write", shown, n < 0 ? errno : EIO);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // release() gives up ownership first, so the destructor does not close the same number again.
  // The result of close counts because some filesystems report a failed write only there; an
  // earlier error is kept in preference to it.
  if (::close(file.release()) != 0 && !error) {
    error = system_error_text(CONTEXT, "close", shown, errno);
  }
  // Reached only once this call has created the file. When openat fails, for instance because the
  // name is taken, the function has already returned and the existing entry stays.
  if (error) unlinkat(dir_fd, RESULT_NAME, 0);
  return error;
}

// What was not kept, in one line: the counts (those a bounded list left out
// included), and where they are listed; "" when everything was kept.
std::string not_kept_notice(const KeptEvidence& kept) {
  // Each total adds the entries that the bounded list dropped to those it holds. not_listed.files
  // plays no part, because those files were kept and are merely not named.
  const std::uint64_t links = kept.links.size() + kept.not_listed.links;
  const std::uint64_t skipped = kept.skipped.size() + kept.not_listed.skipped;
  const std::uint64_t over_cap = kept.over_cap.size() + kept.not_listed.over_cap;
  std::vector<std::string> parts;
  if (links != 0) parts.push_back(plural(links, "link"));
  // FIFOs, sockets, devices, mount points.
  if (skipped != 0) {
    parts.push_back(std::to_string(skipped) + (skipped == 1 ? " special file or mount" : " special files or mounts"));
  }
  if (over_cap != 0) parts.push_back(plural(over_cap, "file") + " over the size cap");
  if (parts.empty()) return "";
  std::string text = "not kept: ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
  // A total equal to its list's size means nothing was dropped from that list. With 2 links listed
  // and 3 dropped, links is 5, so the second wording is used.
  const bool all_listed = links == kept.links.size() && skipped == kept.skipped.size() &&
                          over_cap == kept.over_cap.size();
  return text + (all_listed ? "; each is listed in " : "; listed, as far as its lists' bound allows, in ") +
         kept.dir + "/" + RESULT_NAME;
}

}  // namespace

std::optional<KeepRequest> keep_request(const RunSettings& settings, const CaseDescriptor& desc) {
  if (!settings.artifacts_dir) return std::nullopt;
  return KeepRequest{*settings.artifacts_dir, desc.name, settings.keep_always, settings.keep_max_bytes};
}

void take_case_report(CaseResult& result, CaseReport& report, const CaseDescriptor& desc,
                      std::chrono::system_clock::time_point run_started) {
  // Set before result_json runs, which takes the baker's use and status from the result.
  result.baker = report.baker;
  result.baker_path = report.baker_path;
  if (report.kept) {
    // A copy, so that result.json can be added to the result's list without changing the report's
    // own.
    std::vector<KeptFile> files = report.kept->files;
    const std::string shown = report.kept->dir + "/" + RESULT_NAME;
    const std::string text = result_json(desc, result, report, files, run_started);
    if (auto error = write_result(report.kept->dir_fd.fd, shown, text)) {
      // Has to precede the move of report.notices below, or the message would not reach the
      // result.
      report.notices.push_back("evidence kept without result.json: " + *error);
    } else {
      // The size is that of the text just written in full; this entry is absent from the JSON's
      // "files", which was composed earlier.
      files.push_back({RESULT_NAME, text.size(), false});
    }
    result.kept_dir = report.kept->dir;
    result.kept_files = std::move(files);
    // The descriptor has no use after the write. The rest of report.kept stays, since the notice
    // below still reads its lists and directory name.
    report.kept->dir_fd.reset();
  }
  result.notices = std::move(report.notices);
  result.concerns = std::move(report.concerns);
  result.workspaces = std::move(report.workspaces);
  // After result.json, which has the lists themselves.
  if (report.kept) {
    if (std::string line = not_kept_notice(*report.kept); !line.empty()) {
      result.notices.push_back(std::move(line));
    }
  }
}

}  // namespace preflight
