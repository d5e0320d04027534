// The real zelvor-desktop program run as a child process with exactly the environment a test
// gives it, its standard error collected. Test-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/test_helpers.h"

namespace zelvor::app::testing {

// One run of the program with its standard error collected.
class Program {
 public:
  // Starts the program with exactly the given environment.
  static std::unique_ptr<Program> Start(const std::map<std::string, std::string>& env) {
    auto p = std::unique_ptr<Program>(new Program());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = ZELVOR_DESKTOP_BINARY;
    char* argv[] = {path.data(), nullptr};
    const int rc = posix_spawn(&p->pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    p->reader_ = std::thread([p = p.get(), fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(p->mu_);
        p->stderr_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    return p;
  }

  ~Program() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // The exit status, or nullopt when the program did not exit normally within the limit.
  std::optional<int> Wait(std::chrono::seconds limit = kProgramWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited_ = true;
    if (reader_.joinable()) reader_.join();
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  Program() = default;
  pid_t pid_ = 0;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string stderr_;
};

}  // namespace zelvor::app::testing
