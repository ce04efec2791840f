/*
 * Collects function declarations during static initialisation and installs them when Python
 * executes a module. Each Registrar appends to one shared list; exec_module later walks the fixed
 * order table, looks up each entry of its module in that list and adds a builtin function for it.
 * Module execution also records the main thread, hooks GPU shutdown into atexit and adds constants
 * before the functions.
 */
#include "frame/registry.hpp"

#include <cstring>
#include <string>

#include "frame/gil.hpp"
#include "gpu/runtime.hpp"

namespace vozo_ortavel_core::frame {

namespace {

struct Registered {
  FunctionDecl* decl;
  VectorcallFn call;
};

std::vector<Registered>& registered() {
  // A function-local static, built on first use, because Registrar objects in other translation
  // units may be constructed before this file's globals.
  static std::vector<Registered> r;
  return r;
}

int add_constants(PyObject* module, const char* name) {
  if (std::strcmp(name, "_core") == 0) {
    if (PyModule_AddObject(module, "MARGINAL_CAPABILITY_VERSION",
                           PyLong_FromUnsignedLong(static_cast<unsigned long>(std::uint32_t{1}))) < 0)
      return -1;
    if (PyModule_AddStringConstant(module, "SAMPLING_DESIGN_SCHEMA_VERSION",
                                   "vozo-ortavel.sampling-design.v1") < 0)
      return -1;
    if (PyModule_AddStringConstant(module, "ACHIEVED_PROPORTION_SCHEMA_VERSION",
                                   "vozo-ortavel.achieved-proportion.v1") < 0)
      return -1;
  } else if (std::strcmp(name, "_regression_core") == 0) {
    if (PyModule_AddObject(module, "XWZ_E_K", PyLong_FromSize_t(std::size_t{10})) < 0) return -1;
  }
  return 0;
}

PyObject* stop_gpu_for_exit(PyObject*, PyObject*) {
  {
    ReleasedGil released;  // the pass in flight may take a while; other threads may go on meanwhile
    ortavel_core::gpu::stop_for_exit();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_stop_gpu_def = {"_stop_gpu_for_exit", stop_gpu_for_exit, METH_NOARGS, nullptr};

// The interpreter's exit callbacks run before it starts to end and long before the C library's exit
// handlers and static destructors, which tear down the WebGPU implementation and its drivers: stopping
// the GPU thread here means no GPU work is in flight when they run, whatever other threads are doing.
int register_gpu_exit_hook() {
  // Several modules share the hook, so only the first one registers it. The flag is set after
  // success, so a failed attempt is retried by the next module execution.
  static bool registered = false;
  if (registered) return 0;
  PyRef atexit(PyImport_ImportModule("atexit"));
  PyRef fn(atexit ? PyCFunction_New(&g_stop_gpu_def, nullptr) : nullptr);
  // A null from any earlier step passes down the chain with its Python error still pending. atexit
  // keeps its own reference to the function.
  PyRef done(fn ? PyObject_CallMethod(atexit.get(), "register", "O", fn.get()) : nullptr);
  if (!done) return -1;
  registered = true;
  return 0;
}

}  // namespace

Registrar::Registrar(FunctionDecl& decl, VectorcallFn call) {
  registered().push_back({&decl, call});
}

const FunctionDecl* find_registered(const char* module, const char* name) {
  for (const auto& r : registered())
    if (std::strcmp(r.decl->module, module) == 0 && std::strcmp(r.decl->name, name) == 0) return r.decl;
  return nullptr;
}

int exec_module(PyObject* module, const char* module_name) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module execution expects a module object");
    return -1;
  }
  // Until this runs the stored identifier is 0, and on_main_thread() would answer false even on
  // the main thread.
  remember_main_thread();
  if (register_gpu_exit_hook() < 0) return -1;
  if (add_constants(module, module_name) < 0) return -1;
  PyObject* modname = PyModule_GetNameObject(module);
  if (modname == nullptr) return -1;
  // The table drives the loop, so the order of static initialisation does not affect the order of
  // functions. Entries without a declaration are skipped.
  for (const OrderEntry& e : registration_order()) {
    if (std::strcmp(e.module, module_name) != 0) continue;
    const Registered* found = nullptr;
    for (const auto& r : registered())
      if (std::strcmp(r.decl->module, e.module) == 0 && std::strcmp(r.decl->name, e.name) == 0) {
        found = &r;
        break;
      }
    if (found == nullptr) continue;
    PyMethodDef& def = found->decl->method;
    // The function object keeps a pointer to this definition, so it is filled once and left
    // unchanged if the module executes again.
    if (def.ml_name == nullptr) {
      def.ml_name = found->decl->name;
      // The flags below tell CPython the real signature; the detour through void (*)(void) avoids
      // a direct cast between unlike function types.
      def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(found->call));
      def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
      def.ml_doc = found->decl->docstring().c_str();
    }
    PyObject* fn = PyCFunction_NewEx(&def, module, modname);
    if (fn == nullptr) {
      Py_DECREF(modname);
      return -1;
    }
    // PyModule_AddObject steals fn only on success, so the failure path must release it.
    if (PyModule_AddObject(module, def.ml_name, fn) < 0) {
      Py_DECREF(fn);
      Py_DECREF(modname);
      return -1;
    }
  }
  Py_DECREF(modname);
  return 0;
}

}  // namespace vozo_ortavel_core::frame
