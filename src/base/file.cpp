/*
 * Reads, replaces, removes and lists files through POSIX calls and turns a failed call's errno
 * into an Error. WriteFileAtomic works on a temporary sibling named by tempSuffix;
 * ParseAtomicTempName undoes that format and RemoveStaleAtomicTemps relies on it to find
 * leftovers, so the three must change together. Two mutex-guarded globals hold the test hooks:
 * g_fault is asked between the steps of an atomic write, g_seam around whole operations. errno has
 * to be read before a later call, such as close, can overwrite it.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <atomic>
#include <chrono>

namespace zelvor::base {
namespace {

// What a temporary file's name adds to its target's: kTempInfix, the writer's process id, a
// counter and a clock reading, each in decimal and joined by '-'.
constexpr std::string_view kTempInfix = ".tmp-";

// A name no other writer in this process or another one uses at the same time.
std::string tempSuffix() {
  // The counter separates writes within one process and the process id separates processes alive
  // at once. The clock reading helps when an id is reused by a later run whose counter starts at 0
  // again.
  static std::atomic<std::uint64_t> counter{0};
  auto n = counter.fetch_add(1);
  auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::string(kTempInfix) + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" +
         std::to_string(static_cast<std::uint64_t>(t) % 1000000007ULL);
}

// The leading run of decimal digits of s, removed from it; empty when there is none.
std::string_view takeDigits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

// Whether the process may still be running: signal 0 reaches it, or it exists but belongs to
// someone else.
bool processRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::mutex g_fault_mu;
std::function<Error(std::string_view)> g_fault;

// The hook runs with g_fault_mu held, so it must not call WriteFileAtomic or the setter: either
// would lock the same non-recursive mutex again.
Error fault(std::string_view step) {
  std::lock_guard lock(g_fault_mu);
  if (!g_fault) return Error();
  return g_fault(step);
}

std::mutex g_seam_mu;
FileSeamForTest g_seam;

// The hook is copied under the lock and called after its release, so it may itself use the file
// functions or replace the seam.
Error gate(std::string_view op, std::string_view path) {
  std::function<Error(std::string_view, std::string_view)> g;
  {
    std::lock_guard lock(g_seam_mu);
    g = g_seam.gate;
  }
  return g ? g(op, path) : Error();
}

void wrote(std::string_view path) {
  std::function<void(std::string_view)> after;
  {
    std::lock_guard lock(g_seam_mu);
    after = g_seam.afterWrite;
  }
  if (after) after(path);
}

std::string errnoText(int errnum) {
  std::string s = std::strerror(errnum);
  // Lower-cases the first letter unless the second is a capital too: "No such file" becomes "no
  // such file", while a text that opens with an acronym stays as it is. Adding 32 turns an ASCII
  // capital into its small letter.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

// Repeats until all bytes are out, since write may take fewer than asked. The returned error is
// nil and only marks the failure; the caller must read errno at once to learn the cause.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int fullSync(int fd) {
#ifdef F_FULLFSYNC
  // On macOS fsync does not reach the platter; F_FULLFSYNC does.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + errnoText(errnum);
  std::vector<Error> causes;
  if (errnum == ENOENT) causes.push_back(ErrNotExist);
  if (errnum == EEXIST) causes.push_back(ErrExist);
  if (errnum == EACCES || errnum == EPERM) causes.push_back(ErrPermission);
  return Wrapped(std::move(text), std::move(causes));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Unexpected(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (Error e = gate("write", path)) return Unexpected(std::move(e));
  const std::string dir = DirName(path);
  const std::string tmp = path + tempSuffix();
  // The file sits beside the target because rename cannot cross file systems. O_EXCL refuses a
  // name that already exists, and 0600 keeps the contents private until fchmod sets the wanted
  // mode, which the umask does not alter.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(PathError("open", tmp, errno));
  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Unexpected(std::move(e));
  };
  if (Error e = fault("write")) return fail(e);
  if (!writeAll(fd, data)) return fail(PathError("write", tmp, errno));
  if (Error e = fault("sync")) return fail(e);
  if (fullSync(fd) != 0) return fail(PathError("sync", tmp, errno));
  if (Error e = fault("chmod")) return fail(e);
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (::close(fd) != 0) {
    // After a failed close the descriptor must not be closed again, as another thread may have
    // been given the same number.
    fd = -1;
    return fail(PathError("close", tmp, errno));
  }
  fd = -1;
  if (Error e = fault("rename")) return fail(e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Wrapped("rename " + tmp + " " + path + ": " + errnoText(errno), {}));
  }
  // The rename is durable only once the folder itself is synced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target already has its new contents here, so a failure is returned without fail: there is
  // no temporary file left to remove. EINVAL is let through because some file systems cannot sync
  // a folder.
  if (dfd >= 0) {
    int rc = fullSync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0 && e != EINVAL) return Unexpected(PathError("sync", dir, e));
  }
  wrote(path);
  return {};
}

std::optional<AtomicTempName> ParseAtomicTempName(std::string_view name) {
  // The last infix counts, so a target may hold one itself: "a.tmp-1-2-3.tmp-40-0-17" gives target
  // "a.tmp-1-2-3" and writer 40. An infix at position 0 leaves no target name and is refused.
  const std::size_t at = name.rfind(kTempInfix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + kTempInfix.size());
  std::string_view pid = takeDigits(rest);
  for (int part = 0; part < 2; ++part) {
    if (rest.empty() || rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
    if (takeDigits(rest).empty()) return std::nullopt;
  }
  if (!rest.empty() || pid.empty() || pid.size() > 9) return std::nullopt;
  // Nine digits always fit; 0 is no process (and kill(0) would reach the whole group).
  const pid_t writer = static_cast<pid_t>(std::stol(std::string(pid)));
  if (writer <= 0) return std::nullopt;
  return AtomicTempName{.target = std::string(name.substr(0, at)), .writer = writer};
}

StaleTempSweep RemoveStaleAtomicTemps(const std::string& dir,
                                      const std::function<bool(std::string_view target)>& owned) {
  StaleTempSweep out;
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names) {
    if (!Is(names.error(), ErrNotExist)) out.err = names.error();
    return out;
  }
  const pid_t self = ::getpid();
  for (const std::string& name : *names) {
    std::optional<AtomicTempName> temp = ParseAtomicTempName(name);
    if (!temp || !owned(temp->target)) continue;
    // This process's own id skips the check, for it would always be found running.
    if (temp->writer != self && processRuns(temp->writer)) continue;
    const std::string path = JoinPath(dir, name);
    struct stat st {};
    // lstat looks at the link itself, so a symlink with a matching name is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (Result<void> r = RemoveFile(path); !r) {
      if (!out.err) out.err = r.error();
      continue;
    }
    out.removed.push_back(name);
  }
  return out;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // The recursion climbs until a folder exists or the parent is "." or "/". For "a/b/c" with
  // nothing there, a is made first, then a/b, then a/b/c.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  // EEXIST covers another process making the folder between the stat and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Unexpected(PathError("mkdir", path, errno));
  }
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (Error e = gate("remove", path)) return Unexpected(std::move(e));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Unexpected(PathError("remove", path, errno));
  }
  return {};
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  if (Error e = gate("rename", from)) return Unexpected(std::move(e));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    std::vector<Error> causes;
    if (e == ENOENT) causes.push_back(ErrNotExist);
    return Unexpected(Wrapped("rename " + from + " " + to + ": " + errnoText(e), causes));
  }
  return {};
}

bool FileExists(const std::string& path) {
  // stat follows links, so a dangling link counts as absent, as does a path that cannot be
  // examined.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Unexpected(PathError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string DirName(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  // For "/c.json" the slash is at 0, so dir is empty and "/" results; for "a//b" the loop cuts
  // "a/" to "a".
  std::string_view dir = path.substr(0, pos);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "///" has shrunk to "/" by now; without this case the search below would return an empty name.
  if (path == "/") return "/";
  const auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

void SetWriteFileAtomicFaultForTest(std::function<Error(std::string_view step)> hook) {
  std::lock_guard lock(g_fault_mu);
  g_fault = std::move(hook);
}

void SetFileSeamForTest(FileSeamForTest seam) {
  std::lock_guard lock(g_seam_mu);
  g_seam = std::move(seam);
}

}  // namespace zelvor::base
