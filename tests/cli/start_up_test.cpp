// What the program loads before it answers: the commands that never talk
// to a model leave the HTTP library alone, and a run that needs it while it
// is missing says which library and package, instead of failing to start.
#include <dlfcn.h>
#include <link.h>

#include "cli_fixture.h"

namespace pelkaris::cli::testing {
namespace {

class StartUp : public ProgramTest {
 protected:
  // Where the loader finds libcurl on this machine.
  static std::string CurlPath() {
    void* h = ::dlopen("libcurl.so.4", RTLD_LAZY);
    if (!h) return "";
    link_map* map = nullptr;
    std::string path;
    if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    ::dlclose(h);
    std::error_code ec;
    auto real = fs::canonical(path, ec);  // a mount goes on the file, not the link to it
    return ec ? "" : real.string();
  }
};

TEST_F(StartUp, CommandsThatSendNoRequestNeverLoadTheHttpLibrary) {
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
    ASSERT_NE(r.err.find("calling init:"), std::string::npos) << "the loader did not report what it loaded";
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << args[0] << (args.size() > 1 ? " " + args[1] : "");
  }
}

TEST_F(StartUp, AMissingHttpLibraryIsNamedWithItsPackage) {
  std::string curl = CurlPath();
  ASSERT_FALSE(curl.empty()) << "libcurl.so.4 is not installed";
  std::ofstream(user_config()) << R"({"default_model":"main","models":{"main":{"endpoint":"http://127.0.0.1:9/v1","model":"m"}}})";
  // The library's file replaced by an empty one, for the program alone.
  auto hidden = [&](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.argv = {"bwrap", "--dev-bind", "/", "/", "--ro-bind", "/dev/null", curl, "--", PELKARIS_BINARY};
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
  EXPECT_NE(message.find("libcurl.so.4 cannot be loaded (install the Debian package libcurl4)"), std::string::npos)
      << message;
  EXPECT_NE(run.err.find("libcurl4"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pelkaris::cli::testing
