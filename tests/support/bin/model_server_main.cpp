// pelkaris_model_server SCRIPT.json [--log FILE]
// Runs the test model server as its own process (see support/model_server.h).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "support/model_server.h"

int main(int argc, char** argv) {
  std::string script_path, log_path;
  // The first argument that is not a --log pair is the script; a second one ends the program with
  // status 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      log_path = argv[++i];
    } else if (script_path.empty()) {
      script_path = argv[i];
    } else {
      std::fprintf(stderr, "usage: pelkaris_model_server SCRIPT.json [--log FILE]\n");
      return 2;
    }
  }
  // New threads inherit the signal mask. With both signals blocked in all of them, a stop request
  // waits for sigwait below instead of ending the process in the middle of a reply.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  // Without a script path the server starts with an empty object as its script.
  pelkaris::base::Json script = pelkaris::base::Json::object();
  if (!script_path.empty()) {
    auto text = pelkaris::base::ReadFile(script_path);
    if (!text) {
      std::fprintf(stderr, "pelkaris_model_server: %s\n", text.error().message().c_str());
      return 2;
    }
    auto parsed = pelkaris::base::ParseJson(*text);
    if (!parsed) {
      std::fprintf(stderr, "pelkaris_model_server: %s: %s\n", script_path.c_str(), parsed.error().message().c_str());
      return 2;
    }
    script = *parsed;
  }
  pelkaris::testing::ModelServerOptions options;
  options.log_file = log_path;
  pelkaris::testing::ModelServer server(options);
  if (!server.ok()) {
    std::fprintf(stderr, "pelkaris_model_server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  if (auto st = server.LoadScript(script); !st) {
    std::fprintf(stderr, "pelkaris_model_server: %s\n", st.error().message().c_str());
    return 2;
  }
  // Printed only once the server listens and the script is loaded, so a parent process that reads
  // this line can connect right away. The flush matters because output to a pipe is buffered and
  // main now blocks until a signal comes.
  std::printf("%s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
