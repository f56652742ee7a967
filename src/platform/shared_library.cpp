#include "platform/shared_library.h"

#include <dlfcn.h>

#include <mutex>

namespace pelkaris::platform {

namespace {

// dlerror() is one slot per thread, but the text it points to may be reused
// by a dlopen on another thread; the lock keeps open and read together.
std::mutex& LoaderMu() {
  static std::mutex mu;
  return mu;
}

std::string LastLoaderError() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown error");
}

}  // namespace

base::Result<SharedLibrary> SharedLibrary::Open(std::string file, std::string package) {
  std::lock_guard lk(LoaderMu());
  void* h = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h)
    return base::Fail(file + " cannot be loaded (install the Debian package " + package + "): " + LastLoaderError(),
                      kLibraryMissing);
  return SharedLibrary(h, std::move(file), std::move(package));
}

base::Result<void*> SharedLibrary::Find(const char* symbol) const {
  std::lock_guard lk(LoaderMu());
  dlerror();
  void* p = dlsym(handle_, symbol);
  if (!p)
    return base::Fail(file_ + " has no " + symbol + " (the Debian package " + package_ + " is too old): " +
                          LastLoaderError(),
                      kLibraryMissing);
  return p;
}

}  // namespace pelkaris::platform
