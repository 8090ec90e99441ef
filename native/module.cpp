#include "module.h"

#include "function.h"

namespace tarvik {

namespace {

ModuleSpec* spec_of(PyModuleDef* def) {
    return reinterpret_cast<ModuleSpec*>(def);
}

// The modules of this extension created in the interpreter that owns them.
ModuleSpec* live_specs[4];
int live_count = 0;

// Set when the interpreter that owns the statics has ended: the next interpreter
// to import forgets them before it looks at any.
std::atomic<bool> statics_stale{false};

// Resets every static that refers to the objects of an interpreter that has
// ended, so that the importing interpreter runs the module afresh. Nothing is
// released (there is nothing left to release it to).
void forget_ended_interpreter() {
    for (int i = 0; i < live_count; ++i) {
        ModuleSpec* spec = live_specs[i];
        spec->instance = nullptr;
        spec->executed = false;
        if (spec->forget != nullptr) {
            spec->forget();
        }
        live_specs[i] = nullptr;
    }
    live_count = 0;
    forget_function_state();
}

// How the end of the owning interpreter is noticed, with no exit hook (Py_AtExit
// has a fixed table of 32 entries and may refuse): the claiming interpreter's own
// state dict (PyInterpreterState_GetDict) holds a capsule, and that dict lives
// exactly as long as the interpreter. Py_Finalize and Py_EndInterpreter clear it
// late, after the interpreter's modules are gone, and the capsule's destructor
// then marks the statics stale and releases the claim. The statics are forgotten
// only at the next import, so a finalizer that still calls a function of the
// ending interpreter finds them intact.
constexpr const char* kClaimCapsule = "tarvik.native.claim";

void release_claim(PyObject* capsule) {
    auto* spec = static_cast<ModuleSpec*>(PyCapsule_GetPointer(capsule, kClaimCapsule));
    if (spec == nullptr) {
        PyErr_Clear();
        return;
    }
    statics_stale.store(true);
    spec->interpreter.store(-1);
}

// Records the claim of `spec` in the running interpreter's state dict; 0, or -1
// with an exception set.
int record_claim(ModuleSpec* spec) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get()); // borrowed
    if (state == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "the interpreter keeps no state dict");
        }
        return -1;
    }
    Ref key = steal(PyUnicode_FromFormat("%s:%s", kClaimCapsule, spec->def.m_name));
    Ref capsule = steal(PyCapsule_New(spec, kClaimCapsule, release_claim));
    if (!key || !capsule) {
        return -1;
    }
    return PyDict_SetItem(state, key.get(), capsule.get());
}

void track(ModuleSpec* spec) {
    for (int i = 0; i < live_count; ++i) {
        if (live_specs[i] == spec) {
            return;
        }
    }
    if (live_count < static_cast<int>(sizeof live_specs / sizeof live_specs[0])) {
        live_specs[live_count++] = spec;
    }
}

PyObject* create_module(PyObject* import_spec, PyModuleDef* def) {
    ModuleSpec* spec = spec_of(def);
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) {
        return nullptr;
    }
    // Interpreters with their own GIL may import concurrently: the first one claims the module.
    int64_t owner = -1;
    if (!spec->interpreter.compare_exchange_strong(owner, interpreter) && owner != interpreter) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be "
                                           "loaded into one interpreter per process.");
        return nullptr;
    }
    if (owner == -1) {
        // Claimed just now: statics left by an interpreter that has ended are forgotten
        // first, and the claim is recorded where its end releases it.
        if (statics_stale.exchange(false)) {
            forget_ended_interpreter();
        }
        if (record_claim(spec) < 0) {
            spec->interpreter.store(-1);
            return nullptr;
        }
    }
    if (spec->instance != nullptr) {
        return Py_NewRef(spec->instance);
    }
    Ref name = attr(import_spec, Ref(steal(PyUnicode_FromString("name"))).get());
    if (!name) {
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(name.get());
    if (module == nullptr) {
        return nullptr;
    }
    spec->instance = Py_NewRef(module);
    track(spec);
    return module;
}

int exec_module(PyObject* module) {
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr) {
        return -1;
    }
    ModuleSpec* spec = spec_of(def);
    if (spec->executed) {
        return 0;
    }
    spec->executed = true;
    PyObject* builtins = PyImport_AddModule("builtins"); // borrowed
    if (builtins == nullptr || PyObject_SetAttrString(module, "__builtins__", builtins) < 0 ||
        ready_function_type() < 0 || spec->body(module) < 0) {
        // Forget the half-made module: the next import creates and runs it anew.
        spec->executed = false;
        Py_CLEAR(spec->instance);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot lifecycle_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Without this, CPython refuses an isolated subinterpreter before create_module runs,
    // with its own message; create_module refuses every interpreter but the first anyway.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

// Reads `name` from an imported module, falling back on a loaded submodule of
// that name, as `from module import name` does.
Ref import_name(PyObject* module, PyObject* name) {
    Ref value = attr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref module_name = attr(module, Ref(steal(PyUnicode_FromString("__name__"))).get());
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full = steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        if (!full) {
            return {};
        }
        value = dict_get(PyImport_GetModuleDict(), full.get());
        if (value || PyErr_Occurred()) {
            return value;
        }
    } else if (!module_name && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return {};
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

} // namespace

PyObject* init_module(ModuleSpec& spec) {
    spec.def.m_size = 0;
    spec.def.m_methods = nullptr;
    spec.def.m_slots = lifecycle_slots;
    return PyModuleDef_Init(&spec.def);
}

int import_from(PyObject* target, const char* cached_name, const char* name,
                std::initializer_list<PyObject*> names, int level) {
    Ref module =
        dict_get(PyImport_GetModuleDict(), Ref(steal(PyUnicode_FromString(cached_name))).get());
    if (!module && PyErr_Occurred()) {
        return -1;
    }
    if (module) {
        for (PyObject* n : names) {
            int found = has_attr(module.get(), n);
            if (found < 0) {
                return -1;
            }
            if (!found) {
                module = Ref();
                break;
            }
        }
    }
    if (!module) {
        PyObject* globals = PyModule_GetDict(target);
        Ref import =
            dict_get(PyEval_GetBuiltins(), Ref(steal(PyUnicode_FromString("__import__"))).get());
        if (!import) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ImportError, "__import__ not found");
            }
            return -1;
        }
        Ref module_name = steal(PyUnicode_FromString(name));
        Ref locals = steal(PyDict_New());
        Ref fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        Ref level_obj = steal(PyLong_FromLong(level));
        if (!module_name || !locals || !fromlist || !level_obj) {
            return -1;
        }
        Py_ssize_t i = 0;
        for (PyObject* n : names) {
            PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(n));
        }
        PyObject* args[] = {module_name.get(), globals, locals.get(), fromlist.get(),
                            level_obj.get()};
        module = steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
        if (!module) {
            return -1;
        }
    }
    for (PyObject* n : names) {
        Ref value = import_name(module.get(), n);
        if (!value || PyObject_SetAttr(target, n, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int unpack(PyObject* item, Py_ssize_t k, Ref* out) {
    auto need_more = [](Py_ssize_t found) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                     found == 1 ? "" : "s");
        return -1;
    };
    auto too_many = [k] {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", k);
        return -1;
    };
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        const Py_ssize_t size = Py_SIZE(item);
        if (size > k) {
            return too_many();
        }
        if (size < k) {
            return need_more(size);
        }
        PyObject** items =
            PyTuple_CheckExact(item) ? &PyTuple_GET_ITEM(item, 0) : &PyList_GET_ITEM(item, 0);
        for (Py_ssize_t i = 0; i < k; ++i) {
            out[i] = borrow(items[i]);
        }
        return 0;
    }
    Ref it = steal(PyObject_GetIter(item));
    if (!it) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < k; ++i) {
        out[i] = steal(PyIter_Next(it.get()));
        if (!out[i]) {
            return PyErr_Occurred() ? -1 : need_more(i);
        }
    }
    Ref extra = steal(PyIter_Next(it.get()));
    if (extra) {
        return too_many();
    }
    return PyErr_Occurred() ? -1 : 0;
}

} // namespace tarvik
