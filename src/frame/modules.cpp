// The seven extension modules: one static definition each, multi-phase initialisation, no method
// table (functions are added while the module executes), per-module state size 0.
#include "frame/registry.hpp"

namespace vozo_ortavel_core::frame {
namespace {

// NAME carries its own leading underscore, so pasting _core yields exec_core, slots_core and
// def_core, while #NAME yields "_core". That string is what exec_module compares with the
// registry's module names, so the two must agree exactly. The {0, nullptr} slot ends the slot
// list.
#define OV_MODULE(NAME, DOC)                                                            \
  int exec##NAME(PyObject* m) { return exec_module(m, #NAME); }                         \
  PyModuleDef_Slot slots##NAME[] = {{Py_mod_exec, reinterpret_cast<void*>(exec##NAME)}, \
                                    {0, nullptr}};                                      \
  PyModuleDef def##NAME = {PyModuleDef_HEAD_INIT, "vozo_ortavel." #NAME, DOC, 0, nullptr, \
                           slots##NAME, nullptr, nullptr, nullptr};

OV_MODULE(_core, "")
OV_MODULE(_regression_core, "")
OV_MODULE(_multilevel_core, "")
OV_MODULE(_bifactor_core, "")
OV_MODULE(_rotation_core, "")
OV_MODULE(_ata_core, "Register the secondary ATA module in the package's shared extension binary.")
OV_MODULE(_rating_range_core, "")

}  // namespace
}  // namespace vozo_ortavel_core::frame

using namespace vozo_ortavel_core::frame;

// Returns the definition, not a finished module: the import machinery creates the module and then
// runs its exec slot. The symbol must be PyInit_ followed by the module name, hence the double
// underscore for _core.
PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&def_core); }
PyMODINIT_FUNC PyInit__regression_core(void) { return PyModuleDef_Init(&def_regression_core); }
PyMODINIT_FUNC PyInit__multilevel_core(void) { return PyModuleDef_Init(&def_multilevel_core); }
PyMODINIT_FUNC PyInit__bifactor_core(void) { return PyModuleDef_Init(&def_bifactor_core); }
PyMODINIT_FUNC PyInit__rotation_core(void) { return PyModuleDef_Init(&def_rotation_core); }
PyMODINIT_FUNC PyInit__ata_core(void) { return PyModuleDef_Init(&def_ata_core); }
PyMODINIT_FUNC PyInit__rating_range_core(void) { return PyModuleDef_Init(&def_rating_range_core); }
