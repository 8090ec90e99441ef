// Module lifecycle and the import-time and call-time helpers that both modules share.
//
// Lifecycle: multi-phase initialisation with one module object per process. The
// create step hands back the object it made first (a repeated import, even after
// its sys.modules entry was deleted, gets that object and the body does not run
// again) and refuses a second interpreter. The exec step sets __builtins__ and runs
// the body once; when the body fails, the module object is dropped so that the
// next import starts from scratch.
//
// "Per process" lasts while the claiming interpreter lives: an embedding program
// may call Py_Finalize and then Py_Initialize again, and a sub-interpreter that
// claimed the module may be destroyed. The end of that interpreter releases the
// claim (see record_claim in module.cpp), and the next interpreter's import
// forgets, without releasing, everything static that refers to objects of the
// old one (the module, the body's interned names and constants, the prepared
// function definitions, the function type's readied state), then runs the body
// anew.
#pragma once

#include "ref.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace tarvik {

struct ModuleSpec {
    ModuleSpec(const char* name, const char* doc, int (*module_body)(PyObject*),
               void (*forget_statics)() = nullptr)
        : body(module_body), forget(forget_statics) {
        PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
        def.m_base = base;
        def.m_name = name;
        def.m_doc = doc;
    }

    PyModuleDef def{}; // first member: the import system hands us &def
    int (*body)(PyObject* module);
    // Drops (without releasing) the object pointers that the body keeps in statics.
    void (*forget)();
    PyObject* instance = nullptr; // the one module object of this process
    bool executed = false;
    std::atomic<int64_t> interpreter{-1}; // the first interpreter to import the module
};

// Fills spec.def's slots and returns what PyInit_<name> must return.
PyObject* init_module(ModuleSpec& spec);

// `from <name> import <names...>` for a module body: when sys.modules already
// holds `cached_name` and it has every one of `names`, that module is used
// without calling the import machinery; otherwise builtins.__import__ is called
// with `name`, the module's globals, an empty locals dict, the from-list and
// `level`. Then each name is read from the module found and bound as a global
// of `target`, in order.
int import_from(PyObject* target, const char* cached_name, const char* name,
                std::initializer_list<PyObject*> names, int level);

// Unpacks `item` into exactly `k` values: a tuple or list directly, any other
// iterable by iteration. ValueError "too many values to unpack (expected %zd)" or
// "need more than %zd value%.1s to unpack" otherwise.
int unpack(PyObject* item, Py_ssize_t k, Ref* out);

} // namespace tarvik
