// Owns the NumPy API table shared by every translation unit of the extension.
#define VOZO_ORTAVEL_NUMPY_OWNER
#include "frame/py.hpp"

namespace vozo_ortavel_core::frame {

bool ensure_numpy() {
  static bool loaded = false;  // guarded by the interpreter lock
  if (loaded) return true;
  if (_import_array() < 0) return false;
  loaded = true;
  return true;
}

}  // namespace vozo_ortavel_core::frame
