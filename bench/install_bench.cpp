// Installing a 100 MB build (gzip) from a server on 127.0.0.1: the download,
// the inflate, the digest and the file writes run in one streaming pass, so
// memory stays flat whatever the size. Reports the unpacked throughput and
// the peak heap above the start (the server in this process reads its file
// piecewise and is counted too).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "heap_peak.h"
#include "integrations/release_install.h"
#include "integrations/service_fixture.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace pelkaris;

constexpr size_t kBuildBytes = 100u << 20;

struct Site {
  fs::path dir;
  std::string digest;
  size_t gz_size = 0;
};

const Site& Build() {
  static const Site site = [] {
    Site s;
    std::string tmpl = (fs::temp_directory_path() / "pelkaris-install-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    s.dir = tmpl;
    {
      // Text-like and partly random, so it packs about as well as a program.
      std::ofstream out(s.dir / "build", std::ios::binary);
      uint64_t x = 88172645463325252ull;
      char line[64];
      for (size_t n = 0; n < kBuildBytes;) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        int len = std::snprintf(line, sizeof line, "sym_%08llx_%zu = %llu\n",
                                static_cast<unsigned long long>(x & 0xffffffff), n % 977,
                                static_cast<unsigned long long>(x >> 40));
        size_t take = std::min(kBuildBytes - n, static_cast<size_t>(len));
        out.write(line, static_cast<std::streamsize>(take));
        n += take;
      }
    }
    platform::ProcessSpec spec;
    spec.argv = {"sh", "-c", "cd '" + tmpl + "' && gzip -n -k -6 build && sha256sum build | cut -d' ' -f1"};
    auto r = platform::RunProcess(spec);
    if (!r || r->exit_code != 0) std::abort();
    s.digest = r->out.substr(0, 64);
    s.gz_size = fs::file_size(s.dir / "build.gz");
    // Kept past the static's own destruction, which runs before this handler.
    static const std::string* doomed = new std::string(tmpl);
    std::atexit([] { fs::remove_all(*doomed); });
    return s;
  }();
  return site;
}

void BM_InstallGzipBuild(benchmark::State& state) {
  const Site& site = Build();
  testing::LocalServer srv;
  srv.server().Get("/build.gz", [&](const httplib::Request&, httplib::Response& res) {
    auto file = std::make_shared<std::ifstream>(site.dir / "build.gz", std::ios::binary);
    res.set_content_provider(site.gz_size, "application/gzip",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[1 << 16];
                               file->seekg(static_cast<std::streamoff>(offset));
                               file->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
                               sink.write(buf, static_cast<size_t>(file->gcount()));
                               return true;
                             });
  });
  std::string base = srv.Start();
  integrations::Release rel;
  rel.Version = "9.9.9";
  integrations::Asset a;
  a.URL = base + "/build.gz";
  a.SHA256 = site.digest;
  a.Size = static_cast<int64_t>(site.gz_size);
  a.Gzip = true;
  rel.Assets[std::string(integrations::PlatformKey())] = a;
  std::string exe = (site.dir / "pelkaris").string();
  size_t peak = 0;
  for (auto _ : state) {
    bench::HeapPeak heap;
    auto st = integrations::InstallRelease(base::Context(), rel, exe, nullptr);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    peak = std::max(peak, heap.Bytes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuildBytes));
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["gzip_MB"] = static_cast<double>(site.gz_size) / 1e6;
}
BENCHMARK(BM_InstallGzipBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
