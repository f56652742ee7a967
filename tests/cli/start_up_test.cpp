// What the program loads before it answers: the commands that never talk
// to a model, and a run whose model is on plain http, leave the TLS
// libraries alone; a run that needs them while they are missing says which
// library and package, instead of failing to start.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli_fixture.h"

namespace pelkaris::cli::testing {
namespace {

class StartUp : public ProgramTest {
 protected:
  // Where the loader finds a library on this machine.
  static std::string LibraryPath(const char* soname) {
    void* h = ::dlopen(soname, RTLD_LAZY);
    if (!h) return "";
    link_map* map = nullptr;
    std::string path;
    if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    ::dlclose(h);
    std::error_code ec;
    auto real = fs::canonical(path, ec);  // a mount goes on the file, not the link to it
    return ec ? "" : real.string();
  }

  static void ExpectNoTls(const platform::ProcessResult& r, const std::string& what) {
    ASSERT_NE(r.err.find("calling init:"), std::string::npos) << "the loader did not report what it loaded";
    EXPECT_EQ(r.err.find("libssl"), std::string::npos) << what;
    EXPECT_EQ(r.err.find("libcrypto"), std::string::npos) << what;
  }
};

TEST_F(StartUp, CommandsThatSendNoRequestNeverLoadTheTlsLibraries) {
  ASSERT_EQ(Run({"model", "create", "--name", "main", "--endpoint", "http://127.0.0.1:9/v1", "--model", "m",
                 "--credential"})
                .exit_code,
            0);
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"--help"}, {"model", "list"}, {"credential", "list"}, {"config", "path"}, {"ls"},
      {"plugin", "list"}, {"run", "--help"}};
  for (const auto& args : commands) {
    auto r = Run(args, std::nullopt, {"LD_DEBUG=files"});
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    ExpectNoTls(r, args[0] + (args.size() > 1 ? " " + args[1] : ""));
  }
  // A request to a plain http endpoint has no use for them either.
  auto run = Run({"run", "--json", "--text", "hello"}, std::nullopt, {"LD_DEBUG=files"});
  EXPECT_NE(run.out.find("127.0.0.1:9"), std::string::npos) << run.out;
  ExpectNoTls(run, "run against http://127.0.0.1:9");
}

TEST_F(StartUp, AMissingTlsLibraryIsNamedWithItsPackage) {
  std::string ssl = LibraryPath("libssl.so.3");
  ASSERT_FALSE(ssl.empty()) << "libssl.so.3 is not installed";
  // A port that takes connections (the kernel's backlog does), so the run
  // gets as far as its TLS handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string endpoint = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";
  std::ofstream(user_config()) << R"({"default_model":"main","models":{"main":{"endpoint":")" << endpoint
                               << R"(","model":"m"}}})";
  // The library's file replaced by an empty one, for the program alone.
  auto hidden = [&](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.argv = {"bwrap", "--dev-bind", "/", "/", "--ro-bind", "/dev/null", ssl, "--", PELKARIS_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    spec.cwd = project().string();
    spec.timeout = std::chrono::seconds(60);
    auto r = platform::RunProcess(spec);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : platform::ProcessResult{};
  };
  auto version = hidden({"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;

  auto run = hidden({"run", "--json", "--text", "hello"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  base::Json out = base::Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.out;
  std::string message = out["error"].value("message", "");
  EXPECT_NE(message.find("libssl.so.3 cannot be loaded (install the Debian package libssl3)"), std::string::npos)
      << message;
  EXPECT_NE(run.err.find("libssl3"), std::string::npos) << run.err;
  ::close(listener);
}

}  // namespace
}  // namespace pelkaris::cli::testing
