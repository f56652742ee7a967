#pragma once
// Fixtures of the sidecar and updater tests: a fake `docker` program (a real
// child process) that records its arguments and answers the commands the
// sidecar runs, and a small HTTP server on 127.0.0.1.
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <chrono>
#include <thread>

#include <re2/re2.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::testing {

// Behaviour is chosen by files beside the script:
//   info_fail   `docker info` prints its content and exits 1
//   info_hang   `docker info` sleeps for a long time
//   ps.out      the output of `compose ... ps --format json`
//   up_fail     `compose ... up` prints its content on stderr and exits 1
// Each call appends "cwd|args" to argv.log.
class FakeDocker {
 public:
  FakeDocker() {
    dir_.Write("docker",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "printf '%s|%s\\n' \"$(pwd)\" \"$*\" >> \"$d/argv.log\"\n"
               "case \"$1\" in\n"
               "info)\n"
               "  [ -f \"$d/info_hang\" ] && exec sleep 30\n"
               "  if [ -f \"$d/info_fail\" ]; then cat \"$d/info_fail\"; exit 1; fi\n"
               "  echo 28.2.2; exit 0;;\n"
               "compose)\n"
               "  case \" $* \" in\n"
               "  *' ps '*) [ -f \"$d/ps.out\" ] && cat \"$d/ps.out\"; exit 0;;\n"
               "  *' up '*) if [ -f \"$d/up_fail\" ]; then cat \"$d/up_fail\" >&2; exit 1; fi\n"
               "            echo 'Container pelkaris-searxng  Started' >&2; exit 0;;\n"
               "  *' down '*) exit 0;;\n"
               "  *' logs '*) echo 'searxng-1  | listening on 0.0.0.0:8080'; exit 0;;\n"
               "  esac;;\n"
               "esac\n"
               "echo \"unexpected: $*\" >&2; exit 2\n");
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
  }
  std::string path() const { return (dir_.path() / "docker").string(); }
  std::string folder() const { return dir_.path().string(); }
  void Set(const std::string& file, const std::string& content) const { dir_.Write(file, content); }
  std::string Calls() const {
    std::ifstream in(dir_.path() / "argv.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
};

// An httplib server on a free loopback port, served from its own thread.
class LocalServer {
 public:
  // One request per connection: stop() would otherwise wait out kept-alive ones.
  LocalServer() { srv_.set_keep_alive_max_count(1); }
  ~LocalServer() { Stop(); }
  httplib::Server& server() { return srv_; }
  std::string Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return url();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Stop() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// python3 -m http.server over a folder, on a free loopback port.
class PythonServer {
 public:
  explicit PythonServer(const std::filesystem::path& dir) {
    platform::ProcessSpec spec;
    spec.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.string()};
    auto p = platform::Process::Start(spec);
    if (!p) return;
    proc_ = std::move(*p);
    std::string seen;
    int port = 0;
    auto ctx = base::Context().WithTimeout(std::chrono::seconds(20));
    while (!RE2::PartialMatch(seen, R"(port (\d+))", &port)) {
      auto chunk = proc_->ReadSome(proc_->stdout_fd(), ctx);
      if (!chunk || chunk->empty()) return;
      seen += *chunk;
    }
    url_ = "http://127.0.0.1:" + std::to_string(port);
  }
  ~PythonServer() {
    if (proc_) proc_->Terminate(std::chrono::milliseconds(200));
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string url_;
};

}  // namespace pelkaris::testing
