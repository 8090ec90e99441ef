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

#include <initializer_list>

namespace tarvik {

inline constexpr int kMaxParams = 4;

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

    // Filled once per process by prepare(): the shared code object and the
    // parameter names (its co_varnames), used for keyword matching.
    PyObject* code = nullptr;
    PyObject* varnames = nullptr;
    PyObject* name_obj = nullptr;
    PyObject* qualname_obj = nullptr;
    int required = 0;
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
    AttrCache cache[2]; // per-object memory for bodies that read attributes in a loop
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

// Readies the function type; called from each module's exec step.
int ready_function_type();

// Forgets, without releasing, everything of a finalised interpreter that this
// file keeps in statics: the prepared definitions' objects and the function
// type's readied state, so that the next interpreter prepares and readies anew.
void forget_function_state();

} // namespace tarvik
