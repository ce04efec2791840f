// Registry of declared functions and the full registration order of the seven modules.
#pragma once

#include <vector>

#include "frame/args.hpp"

namespace vozo_ortavel_core::frame {

struct OrderEntry {
  const char* module;
  const char* name;
};

// All functions of all modules, in registration order (one table).
const std::vector<OrderEntry>& registration_order();

// The declaration registered under (module, name), or nullptr when its entry does not exist yet.
const FunctionDecl* find_registered(const char* module, const char* name);

// Module execution body: add the module's constants, then its registered functions in order.
int exec_module(PyObject* module, const char* module_name);

}  // namespace vozo_ortavel_core::frame
