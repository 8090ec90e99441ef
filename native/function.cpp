#include "function.h"

#include <cstddef>

namespace tarvik {

namespace {

// The sentence that follows ". " when an argument is an instance of a subclass
// of the built-in type that a parameter requires.
PyObject* dunder_name = nullptr;

constexpr const char* kSubclassNote = "Subclasses of built-in types are rejected by this check.";

const char* kind_type_name(Kind kind) {
    switch (kind) {
    case Kind::ExactDict:
        return "dict";
    case Kind::ExactList:
        return "list";
    case Kind::ExactStr:
        return "str";
    default:
        return nullptr;
    }
}

PyTypeObject* kind_type(Kind kind) {
    switch (kind) {
    case Kind::ExactDict:
        return &PyDict_Type;
    case Kind::ExactList:
        return &PyList_Type;
    case Kind::ExactStr:
        return &PyUnicode_Type;
    default:
        return nullptr;
    }
}

bool same_text(PyObject* a, PyObject* b) {
    if (a == b) {
        return true;
    }
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) {
        return false;
    }
    return PyUnicode_Compare(a, b) == 0;
}

// ---------------------------------------------------------------------------
// Calls

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Function* self = reinterpret_cast<Function*>(callable);
    const FunctionDef* def = self->def;
    const Py_ssize_t n = def->nparams;
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    Bound bound{};

    if (given > n) {
        return count_error(def, false, given);
    }
    if (nkw == 0) {
        if (given < def->required) {
            return count_error(def, true, given);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            bound.obj[i] = i < given ? args[i] : nullptr;
        }
    } else if (bind_keywords(self, args, given, kwnames, bound.obj) < 0) {
        return nullptr;
    }

    // Float conversions first, then the exact-type tests, each in parameter order.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = def->params[i];
        if (p.kind != Kind::Float) {
            continue;
        }
        PyObject* value = bound.obj[i];
        if (value == nullptr) {
            bound.num[i] = p.default_value;
        } else if (PyFloat_CheckExact(value)) {
            bound.num[i] = PyFloat_AS_DOUBLE(value);
        } else {
            bound.num[i] = PyFloat_AsDouble(value);
            if (bound.num[i] == -1.0 && PyErr_Occurred()) {
                return nullptr;
            }
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = def->params[i];
        PyTypeObject* expected = kind_type(p.kind);
        if (expected != nullptr && Py_TYPE(bound.obj[i]) != expected) {
            return entry_type_error(p, bound.obj[i]);
        }
    }
    return def->body(self, bound);
}

// ---------------------------------------------------------------------------
// Remembered global lookups

// Whether a lookup of a str in `dict` provably runs no user code: an exact dict
// whose keys are all exact str.
bool pure_namespace(PyObject* dict) {
    if (dict == nullptr || !PyDict_CheckExact(dict)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

bool still_valid(const Function* f, const GlobalCache& c) {
    if (f->globals == nullptr || (c.from_builtins && f->builtins == nullptr)) {
        return false;
    }
    return dict_version(f->globals) == c.globals_tag &&
           (!c.from_builtins || dict_version(f->builtins) == c.builtins_tag);
}

void remember_global(Function* f, PyObject* name, PyObject* value, bool from_builtins) {
    if (!kDictVersions || !PyUnicode_CheckExact(name) || !pure_namespace(f->globals) ||
        (from_builtins && !pure_namespace(f->builtins))) {
        return;
    }
    // The entry for this name, else a free one, else the first.
    GlobalCache* slot = &f->globals_seen[0];
    for (GlobalCache& c : f->globals_seen) {
        if (c.name == name || c.name == nullptr) {
            slot = &c;
            break;
        }
    }
    // Filled completely before the old value is released: its release may run
    // user code (a finalizer) that calls global() again.
    PyObject* old_name = slot->name;
    PyObject* old_value = slot->value;
    slot->name = Py_NewRef(name);
    slot->value = Py_NewRef(value);
    slot->from_builtins = from_builtins;
    slot->globals_tag = dict_version(f->globals);
    slot->builtins_tag = from_builtins ? dict_version(f->builtins) : 0;
    Py_XDECREF(old_name);
    Py_XDECREF(old_value);
}

void forget_globals(Function* f) {
    for (GlobalCache& c : f->globals_seen) {
        Py_CLEAR(c.name);
        Py_CLEAR(c.value);
    }
}

// ---------------------------------------------------------------------------
// The type

int function_traverse(PyObject* o, visitproc visit, void* arg) {
    Function* f = reinterpret_cast<Function*>(o);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->dict);
    Py_VISIT(f->kw_names);
    for (const GlobalCache& c : f->globals_seen) {
        Py_VISIT(c.value);
    }
    return 0;
}

int function_clear(PyObject* o) {
    Function* f = reinterpret_cast<Function*>(o);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->kw_names);
    forget_globals(f);
    // The names may be str subclasses in a cycle; the definition's own names are not.
    Py_SETREF(f->name, Py_NewRef(f->def->name_obj));
    Py_SETREF(f->qualname, Py_NewRef(f->def->qualname_obj));
    return 0;
}

void function_dealloc(PyObject* o) {
    Function* f = reinterpret_cast<Function*>(o);
    PyObject_GC_UnTrack(o);
    if (f->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(o);
    }
    function_clear(o);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyObject_GC_Del(o);
}

PyObject* function_repr(PyObject* o) {
    Function* f = reinterpret_cast<Function*>(o);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, o);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// Pickled by reference, like a function defined in Python: the pickler imports
// __module__ and looks __qualname__ up in it.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Readable attributes backed by a plain field.
template <size_t Offset> PyObject* get_field(PyObject* self, void*) {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(value != nullptr ? value : Py_None);
}

template <size_t Offset> int set_str_field(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char*>(closure));
        return -1;
    }
    PyObject** field = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_SETREF(*field, Py_NewRef(value));
    return 0;
}

int set_doc(PyObject* self, PyObject* value, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_XSETREF(f->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_code(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->def->code);
}

PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

#define FIELD(name) offsetof(Function, name)

PyGetSetDef function_getset[] = {
    {"__name__", get_field<FIELD(name)>, set_str_field<FIELD(name)>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_field<FIELD(qualname)>, set_str_field<FIELD(qualname)>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__doc__", get_field<FIELD(doc)>, set_doc, nullptr, nullptr},
    {"__defaults__", get_field<FIELD(defaults)>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, FIELD(module), 0, nullptr},
    {"__globals__", T_OBJECT, FIELD(globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, FIELD(builtins), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A static type: the vectorcall, dict and weak reference offsets are set in the
// type's own fields below (the type exposes them as __dictoffset__ and so on, an
// instance does not, as with a Python function).
PyTypeObject function_type = [] {
    PyTypeObject t{};
    t.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    t.tp_name = "tarvik.function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = FIELD(vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function of a native module of this package.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = FIELD(weakrefs);
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = FIELD(dict);
    return t;
}();

#undef FIELD

} // namespace

// ---------------------------------------------------------------------------
// Binding errors

PyObject* count_error(const FunctionDef* def, bool too_few, Py_ssize_t given) {
    const bool exact = def->required == def->nparams;
    const Py_ssize_t expected = too_few ? def->required : def->nparams;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 def->name, exact ? "exactly" : (too_few ? "at least" : "at most"), expected,
                 expected == 1 ? "" : "s", given);
    return nullptr;
}

PyObject* entry_type_error(const Param& p, PyObject* value) {
    PyTypeObject* expected = kind_type(p.kind);
    const bool subclass = PyObject_TypeCheck(value, expected);
    Ref note = steal(PyUnicode_FromString(subclass ? kSubclassNote : ""));
    if (!note) {
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", p.name,
                 kind_type_name(p.kind), Py_TYPE(value)->tp_name, subclass ? ". " : "", note.get());
    return nullptr;
}

PyObject* multiple_values_error(const FunctionDef* def, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def->name,
                 key);
    return nullptr;
}

// Keywords are taken in the order passed: a name that is not a str, matches no
// parameter (by text), or names a parameter already bound raises at once.
//
// Interpreter lock: kw_names and kw_map are written by whichever call binds
// new names; a call that finds its tuple there reads a map that belongs to it
// only because no other call rewrites the pair meanwhile. Free-threaded, the
// pair needs to be published as one (or kept per thread).
//
// The memory of the last keyword-names tuple: when every name of a tuple matched,
// its mapping to parameters is kept with the tuple itself (a strong reference,
// so the tuple cannot be freed and another take its address). A later call with
// that very tuple skips the matching, which for these names can neither fail
// nor run user code (str comparison is pure), and keeps every check that
// depends on the call: names bound by position or twice (multiple values, in
// keyword order) and the required parameters.
int bind_keywords(Function* self, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                  PyObject** obj) {
    const FunctionDef* def = self->def;
    const Py_ssize_t n = def->nparams;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
        obj[i] = i < given ? args[i] : nullptr;
    }
    if (kwnames == self->kw_names) {
        return bind_remembered(self, args, given, kwnames, obj, def->required);
    }
    PyObject* const* names = &PyTuple_GET_ITEM(def->varnames, 0);
    signed char map[kMaxParams];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def->name);
            return -1;
        }
        Py_ssize_t index = 0;
        while (index < n && names[index] != key) {
            ++index;
        }
        if (index == n) {
            index = 0;
            while (index < n && !same_text(names[index], key)) {
                ++index;
            }
        }
        if (index == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def->name,
                         key);
            return -1;
        }
        if (obj[index] != nullptr) {
            multiple_values_error(def, key);
            return -1;
        }
        obj[index] = args[given + k];
        if (k < kMaxParams) {
            map[k] = static_cast<signed char>(index);
        }
    }
    // Every name matched a parameter once, so there are at most n of them.
    if (nkw <= kMaxParams) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            self->kw_map[k] = map[k];
        }
        // The old tuple goes last: freeing it may run code that calls us again.
        Py_XSETREF(self->kw_names, Py_NewRef(kwnames));
    }
    for (Py_ssize_t i = 0; i < def->required; ++i) {
        if (obj[i] == nullptr) {
            count_error(def, true, i);
            return -1;
        }
    }
    return 0;
}

int ready_function_type() {
    if (dunder_name == nullptr &&
        (dunder_name = PyUnicode_InternFromString("__name__")) == nullptr) {
        return -1;
    }
    return PyType_Ready(&function_type);
}

bool is_function(PyObject* o) {
    return Py_IS_TYPE(o, &function_type);
}

namespace {

// The definitions prepare() has filled in the running interpreter.
FunctionDef* prepared_defs[16];
int prepared_count = 0;

void track_prepared(FunctionDef* def) {
    for (int i = 0; i < prepared_count; ++i) {
        if (prepared_defs[i] == def) {
            return;
        }
    }
    if (prepared_count < static_cast<int>(sizeof prepared_defs / sizeof prepared_defs[0])) {
        prepared_defs[prepared_count++] = def;
    }
}

} // namespace

void forget_function_state() {
    dunder_name = nullptr;
    for (int i = 0; i < prepared_count; ++i) {
        FunctionDef* def = prepared_defs[i];
        def->code = def->varnames = def->name_obj = def->qualname_obj = nullptr;
    }
    prepared_count = 0;
    // The static type outlives the interpreter that readied it, but what
    // PyType_Ready filled in (dict, bases, MRO, subclass and weak reference
    // bookkeeping, version tag) belonged to that interpreter: back to the
    // unreadied state, so that the next PyType_Ready builds them again.
    PyTypeObject& t = function_type;
    t.tp_flags &= ~(Py_TPFLAGS_READY | Py_TPFLAGS_READYING | Py_TPFLAGS_VALID_VERSION_TAG);
    t.tp_dict = nullptr;
    t.tp_bases = nullptr;
    t.tp_mro = nullptr;
    t.tp_base = nullptr;
    t.tp_cache = nullptr;
    t.tp_subclasses = nullptr;
    t.tp_weaklist = nullptr;
    t.tp_version_tag = 0;
#if PY_VERSION_HEX >= 0x030D0000
    t.tp_versions_used = 0;
#endif
}

int prepare(FunctionDef& def, const char* filename) {
    if (def.nparams > kMaxParams) {
        PyErr_Format(PyExc_SystemError, "%s() has more parameters than the binder holds", def.name);
        return -1;
    }
    def.required = 0;
    while (def.required < def.nparams && !def.params[def.required].has_default) {
        ++def.required;
    }
    Ref varnames = steal(PyTuple_New(def.nparams));
    if (!varnames) {
        return -1;
    }
    for (int i = 0; i < def.nparams; ++i) {
        PyObject* s = PyUnicode_InternFromString(def.params[i].name);
        if (s == nullptr) {
            return -1;
        }
        PyTuple_SET_ITEM(varnames.get(), i, s);
    }
    Ref name = steal(PyUnicode_InternFromString(def.name));
    Ref qualname = steal(PyUnicode_InternFromString(def.qualname ? def.qualname : def.name));
    Ref empty = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, def.name, 1)));
    if (!name || !qualname || !empty) {
        return -1;
    }
    // A code object with the real parameter list, so that introspection
    // (inspect.signature among it) sees what a Python function would show.
    Ref replace = attr(empty.get(), Ref(steal(PyUnicode_FromString("replace"))).get());
    Ref kwargs = steal(Py_BuildValue("{s:i,s:i,s:i,s:i,s:O,s:i,s:O}", "co_argcount", def.nparams,
                                     "co_posonlyargcount", 0, "co_kwonlyargcount", 0, "co_nlocals",
                                     def.nparams, "co_varnames", varnames.get(), "co_flags",
                                     CO_OPTIMIZED | CO_NEWLOCALS, "co_qualname", qualname.get()));
    Ref noargs = steal(PyTuple_New(0));
    if (!replace || !kwargs || !noargs) {
        return -1;
    }
    Ref code = steal(PyObject_Call(replace.get(), noargs.get(), kwargs.get()));
    if (!code) {
        return -1;
    }
    Py_XSETREF(def.code, code.release());
    Py_XSETREF(def.varnames, varnames.release());
    Py_XSETREF(def.name_obj, name.release());
    Py_XSETREF(def.qualname_obj, qualname.release());
    track_prepared(&def);
    return 0;
}

Ref make_function(FunctionDef& def, PyObject* globals, PyObject* builtins) {
    Ref module = globals ? dict_get(globals, dunder_name) : Ref();
    if (!module && PyErr_Occurred()) {
        return {};
    }
    Ref defaults;
    if (def.required < def.nparams) {
        defaults = steal(PyTuple_New(def.nparams - def.required));
        if (!defaults) {
            return {};
        }
        for (int i = def.required; i < def.nparams; ++i) {
            PyObject* value = PyFloat_FromDouble(def.params[i].default_value);
            if (value == nullptr) {
                return {};
            }
            PyTuple_SET_ITEM(defaults.get(), i - def.required, value);
        }
    }
    // The annotations dict is made here, once: parameter names in order, then
    // "return", each mapped to its annotation text.
    Ref annotations;
    if (def.return_annotation != nullptr) {
        annotations = steal(PyDict_New());
        if (!annotations) {
            return {};
        }
        for (int i = 0; i < def.nparams; ++i) {
            Ref text = steal(PyUnicode_FromString(def.params[i].annotation));
            if (!text || PyDict_SetItem(annotations.get(), PyTuple_GET_ITEM(def.varnames, i),
                                        text.get()) < 0) {
                return {};
            }
        }
        Ref text = steal(PyUnicode_FromString(def.return_annotation));
        if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) < 0) {
            return {};
        }
    }
    Ref doc = def.doc ? steal(PyUnicode_FromString(def.doc)) : borrow(Py_None);
    if (!doc) {
        return {};
    }
    Function* f = PyObject_GC_New(Function, &function_type);
    if (f == nullptr) {
        return {};
    }
    f->vectorcall = def.vectorcall != nullptr ? def.vectorcall : function_vectorcall;
    f->def = &def;
    f->name = Py_NewRef(def.name_obj);
    f->qualname = Py_NewRef(def.qualname_obj);
    f->module = module ? module.release() : Py_NewRef(Py_None);
    f->doc = doc.release();
    f->defaults = defaults.release();
    f->annotations = annotations.release();
    f->globals = Py_XNewRef(globals);
    f->builtins = Py_NewRef(builtins != nullptr ? builtins : PyEval_GetBuiltins());
    f->dict = nullptr;
    f->weakrefs = nullptr;
    for (AttrCache& cache : f->cache) {
        cache = AttrCache();
    }
    f->kw_names = nullptr;
    for (GlobalCache& seen : f->globals_seen) {
        seen = GlobalCache();
    }
    PyObject_GC_Track(f);
    return steal(reinterpret_cast<PyObject*>(f));
}

int prepare_all(std::initializer_list<FunctionDef*> defs, const char* filename) {
    for (FunctionDef* def : defs) {
        if (prepare(*def, filename) < 0) {
            return -1;
        }
    }
    return 0;
}

int add_functions(PyObject* module, std::initializer_list<FunctionDef*> defs) {
    for (FunctionDef* def : defs) {
        Ref f = make_function(*def, PyModule_GetDict(module), nullptr);
        if (!f || PyObject_SetAttr(module, def->name_obj, f.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

Ref global(Function* self, PyObject* name) {
    for (const GlobalCache& c : self->globals_seen) {
        if (c.name == name && still_valid(self, c)) {
            return borrow(c.value);
        }
    }
    // The namespaces are missing only after the collector cleared this function
    // (a finalizer in the same garbage cycle may still call it).
    Ref value = self->globals ? dict_get(self->globals, name) : Ref();
    if (value) {
        remember_global(self, name, value.get(), false);
        return value;
    }
    if (PyErr_Occurred()) {
        return value;
    }
    value = self->builtins ? dict_get(self->builtins, name) : Ref();
    if (value) {
        remember_global(self, name, value.get(), true);
    } else if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

} // namespace tarvik
