#include "gpu/webgpu_api.hpp"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace ortavel_core::gpu::wgpu {

namespace {

struct Loaded {
  Api table;
  LoadStatus status = LoadStatus::NotFound;
  std::string path;
};

// Folder of the binary (extension module, test or bench executable) that holds this code, with
// symbolic links resolved: the package folder links the module names to the real binary.
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return {};
  std::string path(resolved);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* open_library(std::string& path) {
  const int flags = RTLD_NOW | RTLD_LOCAL;
  const std::string folder = own_folder();
  if (!folder.empty()) {
    path = folder + kLibraryName;
    if (void* h = dlopen(path.c_str(), flags)) return h;
  }
  path = kLibraryName;
  return dlopen(kLibraryName, flags);
}

Loaded load() {
  Loaded out;
  void* handle = open_library(out.path);
  if (handle == nullptr) {
    out.path.clear();
    return out;
  }
  out.status = LoadStatus::WrongGeneration;
  for (const char* marker : kGenerationMarkers)
    if (dlsym(handle, marker) == nullptr) return out;
  bool complete = true;
#define ORTAVEL_WGPU_RESOLVE(member, name, ret, params)                                          \
  out.table.member = reinterpret_cast<ret(*) params>(dlsym(handle, #name));                   \
  complete = complete && out.table.member != nullptr;
  ORTAVEL_WGPU_FUNCTIONS(ORTAVEL_WGPU_RESOLVE)
#undef ORTAVEL_WGPU_RESOLVE
  // The library stays loaded for the life of the process (contexts are never torn down).
  if (complete) out.status = LoadStatus::Loaded;
  return out;
}

const Loaded& loaded() {
  static const Loaded* slot = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { slot = new Loaded(load()); });
  return *slot;
}

}  // namespace

const Api* api() {
  const Loaded& l = loaded();
  return l.status == LoadStatus::Loaded ? &l.table : nullptr;
}

LoadStatus load_status() { return loaded().status; }

const std::string& loaded_path() { return loaded().path; }

}  // namespace ortavel_core::gpu::wgpu
