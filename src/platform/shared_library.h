#pragma once
// A shared library opened on first use. Mapping and relocating a large
// library such as OpenSSL at start-up costs more than everything else the
// program does before its first output, and most commands never need it;
// the module that owns such a library opens it here when it first does.
#include <string>

#include "base/error.h"

namespace pelkaris::platform {

// Code of the error a library that cannot be loaded fails with.
inline constexpr std::string_view kLibraryMissing = "library_missing";

class SharedLibrary {
 public:
  // Opens `file` (a soname such as "libssl.so.3") for the rest of the
  // process; `package` names the Debian package that ships it, for the
  // message when it is missing.
  static base::Result<SharedLibrary> Open(std::string file, std::string package);

  // Points `slot` at `symbol` of the library.
  template <class F>
  base::Status Bind(F*& slot, const char* symbol) const {
    auto p = Find(symbol);
    if (!p) return base::Fail(std::move(p.error()));
    slot = reinterpret_cast<F*>(*p);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string file, std::string package)
      : handle_(handle), file_(std::move(file)), package_(std::move(package)) {}
  base::Result<void*> Find(const char* symbol) const;

  void* handle_ = nullptr;  // never closed: callers keep the function pointers
  std::string file_;
  std::string package_;
};

}  // namespace pelkaris::platform
