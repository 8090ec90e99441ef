// Function objects of our own that behave like functions defined in Python.
//
// Each module describes its functions with static FunctionDefs: name, parameters
// with their annotations and entry rules, docstring and the C++ body. The binder
// applies the calling convention (positional and keyword binding, fixed defaults,
// float conversion, exact-type tests) and hands the body a Bound: the arguments
// in parameter order, with float parameters already converted to doubles.
#pragma once

#include "attr.h"
#include "ref.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace tarvik {

inline constexpr int kMaxParams = 4;
inline constexpr int kAttrSites = 8; // Function::cache entries

enum class Kind : unsigned char {
    Any,       // passed through untested
    Float,     // converted to a C double (the body reads Bound::num)
    ExactDict, // must be exactly a dict
    ExactList, // must be exactly a list
    ExactStr,  // must be exactly a str
};

struct Param {
    const char* name;
    const char* annotation; // nullptr: no annotation
    Kind kind = Kind::Any;
    bool has_default = false;
    double default_value = 0.0; // defaults exist only for float parameters
};

struct Function;

struct Bound {
    PyObject* obj[kMaxParams]; // borrowed; nullptr for an omitted parameter
    double num[kMaxParams];    // the converted value of each float parameter
};

using Body = PyObject* (*)(Function* self, const Bound& args);

struct FunctionDef {
    const char* name;
    const char* qualname; // nullptr: same as name
    const char* doc;      // nullptr: None
    const Param* params;
    int nparams;
    const char* return_annotation; // nullptr: the function has no annotations
    Body body;
    // The binder for this signature (see bind<>), or nullptr for the general one.
    vectorcallfunc vectorcall = nullptr;

    // Filled once per process by prepare(): the shared code object and the
    // parameter names (its co_varnames), used for keyword matching.
    PyObject* code = nullptr;
    PyObject* varnames = nullptr;
    PyObject* name_obj = nullptr;
    PyObject* qualname_obj = nullptr;
    int required = 0;
};

// What global() found for one name, kept while it provably stays the answer.
// The value is held by a strong reference, so it outlives any change of the
// namespace. It is valid while neither namespace it consulted has changed since:
// both dicts still carry the version they had when it was filled (dict_version in
// ref.h). That version is written when a change is applied, after every dict
// watcher has run, so a lookup made from inside some watcher's callback, which
// still sees the old contents, records the old version and stops matching once
// the change lands. Every key of those namespaces was an exact str when it was
// filled (and the unchanged version says they still are), so a lookup there runs
// no user code (str equality and hashing are pure) and repeating it can only give
// the same value. Without dict versions (CPython 3.14 on) nothing is remembered.
// Interpreter lock: an entry is filled and read whole, and checked against the
// namespaces' versions and then used, only because no other thread runs in
// between; free-threaded, concurrent calls of one function would write the
// entries at once, and a namespace could change between check and use.
struct GlobalCache {
    PyObject* name = nullptr;  // strong; an exact str
    PyObject* value = nullptr; // strong
    bool from_builtins = false;
    uint64_t globals_tag = 0;
    uint64_t builtins_tag = 0;
};

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;    // tuple or nullptr
    PyObject* annotations; // dict or nullptr (made on first access)
    PyObject* globals;     // the defining module's dict
    PyObject* builtins;    // the builtins' dict
    PyObject* dict;
    PyObject* weakrefs;
    // The keyword-names tuple of the last call with keywords that all matched,
    // held strongly so that its identity stays its contents, and the parameter
    // each of its names binds.
    PyObject* kw_names;
    signed char kw_map[kMaxParams];
    GlobalCache globals_seen[2]; // see global()
    // Per-function memory of where attributes live, one entry per read site of
    // the body (see attr.h): it carries over from call to call, so that a call
    // over a few records pays no generic lookup once the types are known. Last,
    // so that what every call reads stays in the object's first cache lines.
    AttrCache cache[kAttrSites];
};

// Makes the code object and interned names of `def`. Called by a module body
// before it creates functions from `def`.
int prepare(FunctionDef& def, const char* filename);

// A new function object for `def`, with `globals` as its module namespace and
// `builtins` as its built-ins (nullptr: those of the running frame).
Ref make_function(FunctionDef& def, PyObject* globals, PyObject* builtins);

// prepare() for each definition, in order.
int prepare_all(std::initializer_list<FunctionDef*> defs, const char* filename);

// Creates the function for each definition and binds it as an attribute of
// `module`, one after the other, in order.
int add_functions(PyObject* module, std::initializer_list<FunctionDef*> defs);

// Looks `name` up in the function's globals and then in the built-ins, raising
// NameError "name '%U' is not defined" when neither has it.
Ref global(Function* self, PyObject* name);

bool is_function(PyObject* o);

// ---------------------------------------------------------------------------
// Binders made for one signature
//
// bind<Params, Body> is the vectorcall of a function whose parameter table is the
// constexpr array Params and whose body is Body. It applies the same rules in the
// same order as the general binder (function.cpp) and raises through the same
// formatters, so messages and the order of checks are the same; what the
// template adds is that the parameter count, the required count, which
// parameters are converted to doubles and which are type-tested are constants,
// so the positional copy and the per-parameter work are unrolled, and a small
// Body inlines into it. Keywords go through the shared keyword binder, with its
// per-function memory of the last keyword-names tuple.

// The binding errors of the calling convention (shared with the general binder).
PyObject* count_error(const FunctionDef* def, bool too_few, Py_ssize_t given);
PyObject* entry_type_error(const Param& p, PyObject* value);
PyObject* multiple_values_error(const FunctionDef* def, PyObject* key);

// Binds `given` positional arguments and the keywords named by `kwnames` (not
// empty) into obj[0..nparams), then checks that every required parameter is
// bound. 0, or -1 with the binding error raised.
int bind_keywords(Function* self, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                  PyObject** obj);

// The rest of a binding whose keyword-names tuple is the remembered one
// (self->kw_names), with obj[0..nparams) already holding the positional
// arguments: each name's parameter is known, and what depends on the call is
// checked as the full match checks it, in the same order (a name bound by
// position or twice, in keyword order, then the required parameters). 0, or -1
// with the binding error raised.
inline int bind_remembered(Function* self, PyObject* const* args, Py_ssize_t given,
                           PyObject* kwnames, PyObject** obj, int required) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject*& slot = obj[self->kw_map[k]];
        if (slot != nullptr) {
            multiple_values_error(self->def, PyTuple_GET_ITEM(kwnames, k));
            return -1;
        }
        slot = args[given + k];
    }
    for (int i = 0; i < required; ++i) {
        if (obj[i] == nullptr) {
            count_error(self->def, true, i);
            return -1;
        }
    }
    return 0;
}

template <const auto& Params> constexpr int required_count() {
    int r = 0;
    while (r < static_cast<int>(std::size(Params)) && !Params[r].has_default) {
        ++r;
    }
    return r;
}

// Float conversion of parameter I, as the general binder does it.
template <const auto& Params, size_t I> inline bool convert_param(Bound& b) {
    if constexpr (Params[I].kind == Kind::Float) {
        PyObject* value = b.obj[I];
        if (value == nullptr) {
            b.num[I] = Params[I].default_value;
        } else if (PyFloat_CheckExact(value)) {
            b.num[I] = PyFloat_AS_DOUBLE(value);
        } else {
            b.num[I] = PyFloat_AsDouble(value);
            if (b.num[I] == -1.0 && PyErr_Occurred()) {
                return false;
            }
        }
    }
    return true;
}

// Exact-type test of parameter I.
template <const auto& Params, size_t I> inline bool test_param(const Bound& b) {
    constexpr Kind kind = Params[I].kind;
    if constexpr (kind == Kind::ExactDict || kind == Kind::ExactList || kind == Kind::ExactStr) {
        PyTypeObject* expected = kind == Kind::ExactDict   ? &PyDict_Type
                                 : kind == Kind::ExactList ? &PyList_Type
                                                           : &PyUnicode_Type;
        if (Py_TYPE(b.obj[I]) != expected) {
            entry_type_error(Params[I], b.obj[I]);
            return false;
        }
    }
    return true;
}

template <const auto& Params, size_t... I>
inline bool convert_and_test(Bound& b, std::index_sequence<I...>) {
    // Conversions first, then the exact-type tests, each in parameter order.
    return (convert_param<Params, I>(b) && ...) && (test_param<Params, I>(b) && ...);
}

template <int N> inline void fill_positional(Bound& b, PyObject* const* args, Py_ssize_t given) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((b.obj[I] = static_cast<Py_ssize_t>(I) < given ? args[I] : nullptr), ...);
    }(std::make_index_sequence<N>());
}

template <const auto& Params, Body B>
PyObject* bind(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    constexpr int n = static_cast<int>(std::size(Params));
    constexpr int required = required_count<Params>();
    static_assert(n <= kMaxParams, "Bound holds kMaxParams arguments");
    Function* self = reinterpret_cast<Function*>(callable);
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    Bound bound; // every entry the body reads is written below

    if (given > n) {
        return count_error(self->def, false, given);
    }
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (given < required) {
            return count_error(self->def, true, given);
        }
        fill_positional<n>(bound, args, given);
    } else if (kwnames == self->kw_names) {
        // The remembered tuple: bind_keywords' memory, inline.
        fill_positional<n>(bound, args, given);
        if (bind_remembered(self, args, given, kwnames, bound.obj, required) < 0) {
            return nullptr;
        }
    } else if (bind_keywords(self, args, given, kwnames, bound.obj) < 0) {
        return nullptr;
    }
    if (!convert_and_test<Params>(bound, std::make_index_sequence<n>())) {
        return nullptr;
    }
    return B(self, bound);
}

// Readies the function type; called from each module's exec step.
int ready_function_type();

// Forgets, without releasing, everything of a finalised interpreter that this
// file keeps in statics: the prepared definitions' objects and the function
// type's readied state, so that the next interpreter prepares and readies anew.
void forget_function_state();

} // namespace tarvik
