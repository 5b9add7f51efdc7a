// Starting, reading, reaping and restarting helper programs. Everything the
// child needs is prepared before fork, so that between fork and exec only
// async-signal-safe calls run, and the host's own descriptors never leak
// into the child.
#include "base/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace morvelin {

namespace {

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Everything the child needs is built before fork: after it, only
// async-signal-safe calls are allowed in a threaded process.
struct ExecImage {
  std::vector<std::string> argStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int descriptorLimit = 1 << 20;  // above any number the host opens

  explicit ExecImage(const ChildSpec& spec) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(descriptorLimit)) {
      descriptorLimit = static_cast<int>(files.rlim_cur);
    }
    argStore.push_back(spec.path);
    argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool wanted = false;
      for (const char* inherited : kInheritedVariables) wanted = wanted || name == inherited;
      for (const auto& [n, v] : spec.env) wanted = wanted && n != name;
      if (wanted) envStore.emplace_back(entry);
    }
    for (const auto& [n, v] : spec.env) envStore.push_back(n + "=" + v);
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Marks every descriptor from 3 up close-on-exec, so that sockets and files
// of the host that lack O_CLOEXEC stay with the host. close_range does it in
// one call; where the kernel or a sandbox refuses it, each descriptor that
// /proc/self/fd lists is marked in turn, or, without /proc, every number
// below `limit`. Runs between fork and exec: async-signal-safe calls only.
void closeOnExecFrom3(int limit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buffer[4096];
    ssize_t n;
    while ((n = ::getdents64(dir, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        int fd = 0;
        for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (fd >= 3 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::close(dir);
    if (n == 0) return;
  }
  for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void execChild(const char* path, const ExecImage& image, pid_t parent, int in,
                            int out, int report) {
  // The kernel kills the child when the starting thread ends; a parent
  // that died before this line is caught by the check after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec; the host ignores SIGPIPE.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  closeOnExecFrom3(image.descriptorLimit);
  ::execve(path, image.argv.data(), image.envp.data());
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Expected<std::shared_ptr<Child>> Child::Start(const ChildSpec& spec) {
  const ExecImage image(spec);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    closeQuietly(pipeFds[0]);
    closeQuietly(pipeFds[1]);
    return Error{std::strerror(err)};
  }
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execChild(spec.path.c_str(), image, parent, in, pipeFds[1], report[1]);
  const int forkErr = errno;
  closeQuietly(in);
  closeQuietly(pipeFds[1]);
  closeQuietly(report[1]);
  if (pid < 0) {
    closeQuietly(pipeFds[0]);
    closeQuietly(report[0]);
    return Error{std::strerror(forkErr)};
  }
  // Also here, so that a Kill right after Start already reaches the group.
  ::setpgid(pid, pid);
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeQuietly(report[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    closeQuietly(pipeFds[0]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{"can't run " + spec.path + ": " + std::strerror(execErr)};
  }
  return std::shared_ptr<Child>(new Child(pid, pipeFds[0]));
}

Child::~Child() {
  bool reaped;
  {
    MutexLock lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    Kill();
    Wait();
  }
  closeQuietly(out_);
}

void Child::ReadLines(const std::function<void(std::string_view)>& line) {
  std::string pending;
  bool skipping = false;  // inside a line that was already cut
  auto deliver = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text);
  };
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!skipping) {
        deliver(std::string_view(pending).substr(start, std::min(end - start, kMaxChildLine)));
      }
      skipping = false;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxChildLine) {
      if (!skipping) deliver(std::string_view(pending).substr(0, kMaxChildLine));
      skipping = true;
      pending.clear();
    }
  }
  if (!pending.empty() && !skipping) deliver(pending);
}

int Child::Wait() {
  // Waiting without reaping keeps the number taken while Kill may still
  // use it; reaping happens under the lock that Kill takes.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  MutexLock lock(mu_);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
  }
  return status_;
}

void Child::Kill() {
  MutexLock lock(mu_);
  if (reaped_) return;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

RunEnd runChild(const StopSignal& stop, const ChildRun& run) {
  const int log = ::open(run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log >= 0) ::fchmod(log, 0644);  // whatever the umask or an older file says
  RunEnd end;
  const auto began = std::chrono::steady_clock::now();
  auto started = Child::Start(run.spec);
  if (!started) {
    closeQuietly(log);
    end.failed = Error{started.error()};
    return end;
  }
  std::shared_ptr<Child> child = *started;
  if (run.started) run.started(child);
  {
    // Bound to the host's stop: the kill ends the pipe and so the reading.
    Deadline bound(stop, Deadline::Clock::time_point::max(), [child] { child->Kill(); });
    std::string copy;
    size_t logged = 0;
    child->ReadLines([&](std::string_view text) {
      end.spoke = true;
      if (log >= 0) {
        copy.assign(text);
        copy += '\n';
        if (logged + copy.size() > run.logLimit && ::ftruncate(log, 0) == 0 &&
            ::lseek(log, 0, SEEK_SET) == 0) {
          logged = 0;
        }
        for (size_t done = 0; done < copy.size();) {
          const ssize_t n = ::write(log, copy.data() + done, copy.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;  // a full disk loses the copy, never the run
          done += static_cast<size_t>(n);
          logged += static_cast<size_t>(n);
        }
      }
      if (run.line) run.line(text);
    });
    child->Wait();
  }
  end.ran = std::chrono::steady_clock::now() - began;
  closeQuietly(log);
  return end;
}

bool DamageSigns::Note(const RunEnd& end) {
  constexpr int kQuietStarts = 3;
  if (end.failed) return true;
  quietStarts_ = !end.spoke && end.ran < std::chrono::seconds(1) ? quietStarts_ + 1 : 0;
  return quietStarts_ >= kQuietStarts;
}

bool isProgramFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string onSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = std::string(dir) + "/" + name;
    if (isProgramFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string durationText(std::chrono::seconds d) {
  const long long total = d.count();
  const long long h = total / 3600, m = total % 3600 / 60, s = total % 60;
  char text[64];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lldh%lldm%llds", h, m, s);
  } else if (m > 0) {
    std::snprintf(text, sizeof text, "%lldm%llds", m, s);
  } else {
    std::snprintf(text, sizeof text, "%llds", s);
  }
  return text;
}

std::chrono::seconds RestartDelays::Next(std::chrono::nanoseconds lastRun) {
  constexpr std::chrono::seconds kFirst{5}, kCeiling{120}, kLongRun{300};
  const std::chrono::seconds delay = lastRun > kLongRun ? kFirst : next_;
  next_ = std::min(delay * 2, kCeiling);
  return delay;
}

void keepRunning(const StopSignal& stop, double scale, const std::function<bool()>& once,
                 const std::function<void(std::chrono::seconds)>& waiting) {
  using Clock = std::chrono::steady_clock;
  RestartDelays delays;
  while (!stop.Fired()) {
    const auto began = Clock::now();
    if (!once() || stop.Fired()) return;
    const auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (Clock::now() - began) / scale);
    const std::chrono::seconds delay = delays.Next(ran);
    waiting(delay);
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(delay * scale);
    if (stop.wait_for(wait)) return;
  }
}

}  // namespace morvelin
