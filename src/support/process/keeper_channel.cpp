/*
 * Flattens plans and fault points into byte strings and rebuilds them, compares file stamps, and
 * names keeper steps. The fields carry no tags, so each decoder must take them in the order and
 * width in which its encoder put them; a change to one side needs the same change to the other.
 * Both decoders read through Reader, whose failure flag lets them take a run of fields and test
 * once. A plan is accepted only whole, while a log yields the records before the first broken one.
 */
#include "keeper_channel.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace preflight {

namespace {

// The plan's layout: MAGIC, then each field below in order as a little-endian integer
// of its width (the suite and its keeper run on one machine, so in its byte order), then
// the strings, each a u32 length and its bytes: the program, the args, the environment,
// the sandbox's three paths, then the faults: u32 mode, i32 error, u64 index, the out
// path.
//   u32 kind, u32 flags, u32 umask, 6 x i64 stamp (size, mtime s, ns, ctime s, ns,
//   nlink), u32 count of args, u32 count of environment entries
// A plan of another build of the keeper fails at the magic.
constexpr std::string_view MAGIC = "ridgecast-preflight-keeper plan 2\n";

// The bits of the flags field.
constexpr std::uint32_t FLAG_UMASK = 1;
constexpr std::uint32_t FLAG_PROGRAM_FD = 2;
constexpr std::uint32_t FLAG_SANDBOX = 4;

// Appends the value's bytes as they lie in memory. The width written is that of T, so the casts at
// the calls are what fix the layout.
template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// The length prefix lets the text hold any byte, a NUL included: "sh" takes six bytes, four of
// length and two of text. The length is cut to 32 bits, so a text must stay below 4 GiB.
void put_string(std::string& out, const std::string& text) {
  put(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// Reads from `bytes` in order; `ok` turns false at the first read past the end.
struct Reader {
  // A view that shrinks from the front as fields are taken; the buffer behind it must outlive the
  // Reader.
  std::string_view bytes;
  // No method sets this back to true, so one test after several reads covers them all.
  bool ok = true;

  template <typename T>
  T take() {
    // A read past the end returns this zero and consumes nothing: with three bytes left, taking a
    // u32 gives 0 and clears `ok`.
    T value{};
    if (bytes.size() < sizeof value) {
      ok = false;
      return value;
    }
    std::memcpy(&value, bytes.data(), sizeof value);
    bytes.remove_prefix(sizeof value);
    return value;
  }
  std::string take_string() {
    const auto size = take<std::uint32_t>();
    // Tested before the cut because substr would quietly shorten the text to what is left, and a
    // truncated input would pass as a whole one.
    if (!ok || bytes.size() < size) {
      ok = false;
      return {};
    }
    std::string text(bytes.substr(0, size));
    bytes.remove_prefix(size);
    return text;
  }
  // A count of strings that the bytes left can hold (each takes at least its length).
  bool plausible(std::uint32_t count) const { return count <= bytes.size() / sizeof(std::uint32_t); }
};

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size),    st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,                        st.st_ctim.tv_nsec,
          static_cast<std::uint64_t>(st.st_nlink)};
}

bool stamp_changed(const FileStamp& seen, const FileStamp& now) {
  if (seen.size != now.size || seen.mtime_sec != now.mtime_sec || seen.mtime_nsec != now.mtime_nsec) {
    return true;
  }
  const bool ctime_moved = seen.ctime_sec != now.ctime_sec || seen.ctime_nsec != now.ctime_nsec;
  // An opened file that is renamed over goes from one link to none as its status change time
  // moves: not changed. Rewritten with its modification time put back, it keeps its link count:
  // changed.
  return ctime_moved && seen.nlink == now.nlink;
}

std::string encode_plan(const Plan& plan) {
  std::string out(MAGIC);
  const std::uint32_t flags = (plan.umask ? FLAG_UMASK : 0) | (plan.program_fd ? FLAG_PROGRAM_FD : 0) |
                              (plan.sandbox ? FLAG_SANDBOX : 0);
  put(out, static_cast<std::uint32_t>(plan.kind));
  put(out, flags);
  // An absent mask is written as 0, which is also a valid mask; FLAG_UMASK tells the two apart.
  put(out, static_cast<std::uint32_t>(plan.umask.value_or(0)));
  for (const std::int64_t value : {plan.stamp.size, plan.stamp.mtime_sec, plan.stamp.mtime_nsec,
                                   plan.stamp.ctime_sec, plan.stamp.ctime_nsec}) {
    put(out, value);
  }
  put(out, static_cast<std::int64_t>(plan.stamp.nlink));
  // Both counts precede the strings, so the decoder can check them before it reserves memory.
  put(out, static_cast<std::uint32_t>(plan.args.size()));
  put(out, static_cast<std::uint32_t>(plan.environment.size()));
  put_string(out, plan.program);
  for (const std::string& arg : plan.args) put_string(out, arg);
  for (const std::string& entry : plan.environment) put_string(out, entry);
  put_string(out, plan.sandbox_read_only);
  put_string(out, plan.sandbox_writable);
  put_string(out, plan.sandbox_home);
  // The shown paths carry their own count here, not in the header, followed by the user's home and
  // the private directory.
  put(out, static_cast<std::uint32_t>(plan.sandbox_shown.size()));
  for (const std::string& path : plan.sandbox_shown) put_string(out, path);
  put_string(out, plan.sandbox_user_home);
  put_string(out, plan.sandbox_private);
  put(out, static_cast<std::uint32_t>(plan.faults.mode));
  put(out, static_cast<std::int32_t>(plan.faults.error));
  put(out, plan.faults.index);
  put_string(out, plan.faults.out);
  return out;
}

std::optional<Plan> decode_plan(std::string_view bytes) {
  // Must come first: on input shorter than the magic this comparison just fails, while the substr
  // on the next line would throw.
  if (bytes.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  Reader in{bytes.substr(MAGIC.size())};
  Plan plan;
  const auto kind = in.take<std::uint32_t>();
  // Checked before the cast to the enum. A read past the end gives 0, which is neither kind, so it
  // is refused here too.
  if (kind != static_cast<std::uint32_t>(PlanKind::Run) && kind != static_cast<std::uint32_t>(PlanKind::Probe)) {
    return std::nullopt;
  }
  plan.kind = static_cast<PlanKind>(kind);
  const auto flags = in.take<std::uint32_t>();
  const auto umask = in.take<std::uint32_t>();
  if ((flags & FLAG_UMASK) != 0) plan.umask = static_cast<mode_t>(umask & 07777);
  plan.program_fd = (flags & FLAG_PROGRAM_FD) != 0;
  plan.sandbox = (flags & FLAG_SANDBOX) != 0;
  plan.stamp.size = in.take<std::int64_t>();
  plan.stamp.mtime_sec = in.take<std::int64_t>();
  plan.stamp.mtime_nsec = in.take<std::int64_t>();
  plan.stamp.ctime_sec = in.take<std::int64_t>();
  plan.stamp.ctime_nsec = in.take<std::int64_t>();
  plan.stamp.nlink = static_cast<std::uint64_t>(in.take<std::int64_t>());
  const auto args = in.take<std::uint32_t>();
  const auto environment = in.take<std::uint32_t>();
  // Keeps a corrupt count from driving the reserve calls: with 12 bytes left, at most 3 strings
  // fit. Each count is tested alone, not their sum, so the loops also watch `ok`.
  if (!in.ok || !in.plausible(args) || !in.plausible(environment)) return std::nullopt;
  plan.program = in.take_string();
  plan.args.reserve(args);
  for (std::uint32_t i = 0; i < args && in.ok; ++i) plan.args.push_back(in.take_string());
  plan.environment.reserve(environment);
  for (std::uint32_t i = 0; i < environment && in.ok; ++i) plan.environment.push_back(in.take_string());
  plan.sandbox_read_only = in.take_string();
  plan.sandbox_writable = in.take_string();
  plan.sandbox_home = in.take_string();
  const auto shown = in.take<std::uint32_t>();
  if (!in.ok || !in.plausible(shown)) return std::nullopt;
  for (std::uint32_t i = 0; i < shown && in.ok; ++i) plan.sandbox_shown.push_back(in.take_string());
  plan.sandbox_user_home = in.take_string();
  plan.sandbox_private = in.take_string();
  const auto mode = in.take<std::uint32_t>();
  // A failed read gives 0, which passes here as Off; the test of `ok` at the end catches it.
  if (mode > static_cast<std::uint32_t>(FaultMode::Fail)) return std::nullopt;
  plan.faults.mode = static_cast<FaultMode>(mode);
  plan.faults.error = in.take<std::int32_t>();
  plan.faults.index = in.take<std::uint64_t>();
  plan.faults.out = in.take_string();
  // Bytes left over refuse the plan as well as missing ones.
  if (!in.ok || !in.bytes.empty()) return std::nullopt;
  return plan;
}

std::string encode_point(const FaultPoint& point) {
  // Built apart because its length goes in front. With no paths and empty strings the body is 48
  // bytes and the record 52: the length does not count itself.
  std::string body;
  put(body, static_cast<std::uint32_t>(point.kind));
  put(body, point.change);
  put(body, point.write);
  put(body, point.pid);
  put(body, point.bytes);
  put_string(body, point.process);
  put_string(body, point.call);
  put_string(body, point.file);
  put(body, static_cast<std::uint32_t>(point.paths.size()));
  for (const std::string& path : point.paths) put_string(body, path);
  std::string record;
  put(record, static_cast<std::uint32_t>(body.size()));
  return record + body;
}

std::vector<FaultPoint> decode_points(std::string_view bytes) {
  std::vector<FaultPoint> points;
  Reader log{bytes};
  for (;;) {
    const auto size = log.take<std::uint32_t>();
    // The ordinary end of a log also leaves here, as taking a length from no bytes fails.
    if (!log.ok || log.bytes.size() < size) break;
    // Confined to one record, so a wrong length inside it cannot read into the next.
    Reader in{log.bytes.substr(0, size)};
    log.bytes.remove_prefix(size);
    FaultPoint point;
    const auto kind = in.take<std::uint32_t>();
    // An unknown kind, say 12, is clamped to End, which stops the decoding below.
    point.kind = static_cast<PointKind>(std::min(kind, static_cast<std::uint32_t>(PointKind::End)));
    point.change = in.take<std::uint64_t>();
    point.write = in.take<std::uint64_t>();
    point.pid = in.take<std::int32_t>();
    point.bytes = in.take<std::uint64_t>();
    point.process = in.take_string();
    point.call = in.take_string();
    point.file = in.take_string();
    const auto count = in.take<std::uint32_t>();
    for (std::uint32_t i = 0; i < count && in.ok && in.plausible(count); ++i) point.paths.push_back(in.take_string());
    if (!in.ok || point.kind == PointKind::End) break;
    points.push_back(std::move(point));
  }
  return points;
}

std::string_view keeper_step_call(int step) {
  // Indexed by KeeperStep, so the order must follow the enum; the assertion checks only the number
  // of entries.
  static constexpr std::string_view CALLS[] = {
      "setsid", "prctl",  "sigaction", "sigprocmask", "open",       "fcntl",   "dup2",    "dup3", "execve",
      "pipe2",  "signalfd", "fork",    "read",        "socketpair", "recvmsg", "read the plan", "fstat", "", "",
      "prctl(PR_SET_NO_NEW_PRIVS)", "seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER)", "sendmsg",
      "process_vm_readv", "ioctl(SECCOMP_IOCTL_NOTIF_RECV)"};
  static_assert(std::size(CALLS) == STEP_END);
  return step >= 0 && step < STEP_END ? CALLS[step] : std::string_view();
}

}  // namespace preflight
