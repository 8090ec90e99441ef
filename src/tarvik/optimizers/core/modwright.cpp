// tarvik.optimizers.core.modwright: finds the predictor of a DSPy program, reads
// its instructions, and returns deep copies of a program carrying new
// instructions or new demos.
//
// Programs are touched only through attribute reads and calls, and through
// attribute and item writes on the copies. Every attribute mention is a fresh
// lookup (a property runs each time), and the hasattr / getattr-with-default
// probes swallow AttributeError and its subclasses only. User code called back from here may do
// anything, so every object worked on is held by a strong reference.

#include "buffer.h"
#include "function.h"
#include "module.h"

namespace {

using namespace tarvik;

constexpr const char* kSource = "tarvik/optimizers/core/modwright.cpp";

// Interned names.
namespace S {
PyObject *deepcopy, *Optional, *dspy, *find_predict_module, *test, *import;
PyObject *ChainOfThought, *Predict, *named_sub_modules, *signature, *with_instructions, *demos;
PyObject *lm, *config;
PyObject *detect, *generate, *predict, *forward;
PyObject *report_prompt, *instructions, *doc, *rsplit, *dot;
} // namespace S

const Name kNames[] = {
    {&S::deepcopy, "deepcopy"},
    {&S::Optional, "Optional"},
    {&S::dspy, "dspy"},
    {&S::find_predict_module, "_find_predict_module"},
    {&S::test, "__test__"},
    {&S::import, "__import__"},
    {&S::ChainOfThought, "ChainOfThought"},
    {&S::Predict, "Predict"},
    {&S::named_sub_modules, "named_sub_modules"},
    {&S::signature, "signature"},
    {&S::with_instructions, "with_instructions"},
    {&S::demos, "demos"},
    {&S::lm, "lm"},
    {&S::config, "config"},
    {&S::detect, "detect"},
    {&S::generate, "generate"},
    {&S::predict, "predict"},
    {&S::forward, "forward"},
    {&S::report_prompt, "_report_prompt"},
    {&S::instructions, "instructions"},
    {&S::doc, "__doc__"},
    {&S::rsplit, "rsplit"},
    {&S::dot, "."},
};

// The child names tried first, in this order.
PyObject** const kCandidates[] = {&S::detect, &S::generate, &S::predict, &S::forward};

PyObject* zero = nullptr;
PyObject* one = nullptr; // also the split count of rsplit

// ---------------------------------------------------------------------------
// Small helpers

Ref call1(PyObject* fn, PyObject* arg) {
    return steal(PyObject_CallOneArg(fn, arg));
}

// obj.<name>(arg), looking the method up afresh.
Ref call_method1(PyObject* obj, PyObject* name, PyObject* arg) {
    PyObject* args[] = {obj, arg};
    return steal(PyObject_VectorcallMethod(name, args, 2, nullptr));
}

// The predictor that a child offers: `child.predict` when the child has
// "predict" and that object has "signature" (read a third time for the result),
// otherwise the child itself when it has "signature". 1 with *out set, 0 when
// neither holds, -1 on error.
int offered_predictor(PyObject* child, Ref* out) {
    int found = has_attr(child, S::predict);
    if (found < 0) {
        return -1;
    }
    if (found) {
        Ref inner = attr(child, S::predict);
        if (!inner) {
            return -1;
        }
        found = has_attr(inner.get(), S::signature);
        if (found < 0) {
            return -1;
        }
        if (found) {
            *out = attr(child, S::predict);
            return *out ? 1 : -1;
        }
    }
    found = has_attr(child, S::signature);
    if (found > 0) {
        *out = borrow(child);
    }
    return found;
}

// <name>(arg) for a module global `name` (deepcopy, _find_predict_module),
// looked up now.
Ref call_global(Function* self, PyObject* name, PyObject* arg) {
    Ref fn = global(self, name);
    return fn ? call1(fn.get(), arg) : Ref();
}

// dspy.<class_name>(signature), with `dspy` looked up as a global and the class
// read from it now.
Ref construct(Function* self, PyObject* class_name, PyObject* signature) {
    Ref dspy = global(self, S::dspy);
    if (!dspy) {
        return {};
    }
    Ref cls = attr(dspy.get(), class_name);
    return cls ? call1(cls.get(), signature) : Ref();
}

// An iterator over module.named_sub_modules(), called once with no arguments.
Ref sub_modules(PyObject* module) {
    Ref subs = steal(PyObject_CallMethodNoArgs(module, S::named_sub_modules));
    return subs ? steal(PyObject_GetIter(subs.get())) : Ref();
}

// ---------------------------------------------------------------------------
// _find_predict_module

PyObject* find_predict_module(Function*, const Bound& args) {
    PyObject* module = args.obj[0];

    for (PyObject** attr_name : kCandidates) {
        Ref sub = attr_or(module, *attr_name, Py_None);
        if (!sub) {
            return nullptr;
        }
        if (sub.get() == Py_None) {
            continue;
        }
        Ref predict;
        const int found = offered_predictor(sub.get(), &predict);
        if (found < 0) {
            return nullptr;
        }
        if (found) {
            return predict.release();
        }
    }
    Ref it = sub_modules(module);
    if (!it) {
        return nullptr;
    }
    while (Ref item = steal(PyIter_Next(it.get()))) {
        Ref pair[2]; // name, sub
        if (unpack(item.get(), 2, pair) < 0) {
            return nullptr;
        }
        const int found = has_attr(pair[1].get(), S::signature);
        if (found < 0) {
            return nullptr;
        }
        if (found) {
            return pair[1].release();
        }
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const Param kModuleParam[] = {{"module", "dspy.Module"}};
FunctionDef find_predict_module_def = {
    "_find_predict_module",
    nullptr,
    "Walk the module tree to find the first ChainOfThought/Predict sub-module.\n"
    "\n"
    "    Handles common patterns:\n"
    "      module.detect.predict.signature   (compliance)\n"
    "      module.generate.predict.signature (placement)\n"
    "      module.predict.signature          (flat modules)\n"
    "    ",
    kModuleParam,
    1,
    "Optional[object]",
    find_predict_module,
};

// ---------------------------------------------------------------------------
// extract_instructions

PyObject* empty_text() {
    return PyUnicode_FromStringAndSize("", 0);
}

// `obj.<name>` when obj has it and the value is true, read again for the
// result, which must be exactly a str or None. 1 with *out set, 0 when the
// attribute is missing or false, -1 on error.
int true_text(PyObject* obj, PyObject* name, Ref* out) {
    int found = has_attr(obj, name);
    if (found <= 0) {
        return found;
    }
    Ref value = attr(obj, name);
    if (!value) {
        return -1;
    }
    found = truth(value.get());
    if (found <= 0) {
        return found;
    }
    value = attr(obj, name);
    if (!value) {
        return -1;
    }
    if (!PyUnicode_CheckExact(value.get()) && value.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str",
                     Py_TYPE(value.get())->tp_name);
        return -1;
    }
    *out = std::move(value);
    return 1;
}

PyObject* extract_instructions(Function* self, const Bound& args) {
    PyObject* module = args.obj[0];

    int found = has_attr(module, S::report_prompt);
    if (found < 0) {
        return nullptr;
    }
    if (found) {
        Ref prompt = attr(module, S::report_prompt);
        if (!prompt) {
            return nullptr;
        }
        found = truth(prompt.get());
        if (found < 0) {
            return nullptr;
        }
        if (found) {
            prompt = attr(module, S::report_prompt);
            if (!prompt) {
                return nullptr;
            }
            return PyUnicode_CheckExact(prompt.get()) ? prompt.release()
                                                      : PyObject_Str(prompt.get());
        }
    }
    Ref predict = call_global(self, S::find_predict_module, module);
    if (!predict) {
        return nullptr;
    }
    if (predict.get() == Py_None) {
        return empty_text();
    }
    found = has_attr(predict.get(), S::signature);
    if (found < 0) {
        return nullptr;
    }
    Ref sig = found ? attr(predict.get(), S::signature) : borrow(Py_None);
    if (!sig) {
        return nullptr;
    }
    if (sig.get() == Py_None) {
        return empty_text();
    }
    for (PyObject* source : {S::instructions, S::doc}) {
        Ref text;
        found = true_text(sig.get(), source, &text);
        if (found < 0) {
            return nullptr;
        }
        if (found) {
            return text.release();
        }
    }
    return empty_text();
}

FunctionDef extract_instructions_def = {
    "extract_instructions",
    nullptr,
    "Extract the instruction string from a DSPy module's signature.",
    kModuleParam,
    1,
    "str",
    extract_instructions,
};

// ---------------------------------------------------------------------------
// inject_instructions: placing the new predictor where the walk found the old one

// One dotted component of a walk path: an attribute name followed by zero or
// more item keys, as DSPy writes members of lists, tuples and dicts
// ("steps[0]", "table[key]", "grid[0][1]").
struct Component {
    Ref attr;
    Buffer<Ref> keys;
    Py_ssize_t start, end; // the component's text within the path
};

// Splits an exact str path into components. A bracket group ends at the first
// "]" followed by the end, "." or "[", so a dict key may hold a dot. Where a
// "[" has no such "]", the rest of the path is one last component, a plain
// attribute name.
bool split_path(PyObject* path, Buffer<Component>& out) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
    const int kind = PyUnicode_KIND(path);
    const void* data = PyUnicode_DATA(path);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    auto closes = [&](Py_ssize_t i) {
        return at(i) == ']' && (i + 1 == n || at(i + 1) == '.' || at(i + 1) == '[');
    };
    Py_ssize_t i = 0;
    for (;;) {
        Py_ssize_t j = i;
        while (j < n && at(j) != '.' && at(j) != '[') {
            ++j;
        }
        Component c;
        c.start = i;
        c.attr = steal(PyUnicode_Substring(path, i, j));
        if (!c.attr) {
            return false;
        }
        while (j < n && at(j) == '[') {
            Py_ssize_t k = j + 1;
            while (k < n && !closes(k)) {
                ++k;
            }
            if (k == n) {
                c.attr = steal(PyUnicode_Substring(path, i, n));
                if (!c.attr) {
                    return false;
                }
                c.keys.clear();
                j = n;
                break;
            }
            Ref key = steal(PyUnicode_Substring(path, j + 1, k));
            if (!key) {
                return false;
            }
            if (!c.keys.push_back(std::move(key))) {
                return false;
            }
            j = k + 1;
        }
        c.end = j;
        if (!out.push_back(std::move(c))) {
            return false;
        }
        if (j == n) {
            return true;
        }
        i = j + 1; // past the "."
    }
}

// The index that a bracket key names in a list or tuple `container`: a key of
// ASCII decimal digits (str.isascii() and str.isdigit()), as DSPy writes it,
// taken as int(key), which also reads leading zeros and any length (and refuses
// more digits than sys.get_int_max_str_digits() allows, as int() does), and
// below len(container), through a subclass's __len__. 1 with *index set, 0 when
// the key names no member, -1 on error.
int index_in(PyObject* container, PyObject* text, Ref* index) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0 || !PyUnicode_IS_ASCII(text)) {
        return 0;
    }
    const Py_UCS1* digits = PyUnicode_1BYTE_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return 0;
        }
    }
    Ref value = steal(PyLong_FromUnicodeObject(text, 10));
    if (!value) {
        return -1;
    }
    const Py_ssize_t size = PyObject_Size(container);
    if (size < 0) {
        return -1;
    }
    const Py_ssize_t i = PyLong_AsSsize_t(value.get());
    if (i == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return -1;
        }
        PyErr_Clear(); // beyond any length
        return 0;
    }
    if (i >= size) {
        return 0;
    }
    *index = std::move(value);
    return 1;
}

// str(key) == text, with `text` an exact str: 1, 0 or -1. str() of an exact str
// is the str itself and comparing two exact strs runs no code; a str subclass
// that str() returns compares through its own __eq__.
int shows_as(PyObject* key, PyObject* text) {
    Ref shown = PyUnicode_CheckExact(key) ? borrow(key) : steal(PyObject_Str(key));
    if (!shown) {
        return -1;
    }
    if (PyUnicode_CheckExact(shown.get())) {
        return PyUnicode_GET_LENGTH(shown.get()) == PyUnicode_GET_LENGTH(text) &&
               PyUnicode_Compare(shown.get(), text) == 0;
    }
    return PyObject_RichCompareBool(shown.get(), text, Py_EQ);
}

// The member of `container` that a bracket key names, read as the walk reads it:
// for an instance of list or tuple (isinstance(), so a __class__ that claims one
// counts), item [int(key)]; for an instance of dict, the value of the first item
// of container.items() whose key shows as `text`, iterating the items live (a
// dict that changes size meanwhile raises the interpreter's RuntimeError). 1 with
// *member set, 0 when there is no such member, -1 on error.
int get_member(PyObject* container, PyObject* text, Ref* member) {
    Ref sequences = steal(PyTuple_Pack(2, &PyList_Type, &PyTuple_Type));
    if (!sequences) {
        return -1;
    }
    int is = PyObject_IsInstance(container, sequences.get());
    if (is < 0) {
        return -1;
    }
    if (is) {
        Ref index;
        const int found = index_in(container, text, &index);
        if (found <= 0) {
            return found;
        }
        *member = steal(PyObject_GetItem(container, index.get()));
        return *member ? 1 : -1;
    }
    is = PyObject_IsInstance(container, reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is <= 0) {
        return is;
    }
    Ref items = steal(PyObject_CallMethod(container, "items", nullptr));
    Ref it = items ? steal(PyObject_GetIter(items.get())) : Ref();
    if (!it) {
        return -1;
    }
    while (Ref item = steal(PyIter_Next(it.get()))) {
        Ref parts[2]; // key, value
        if (unpack(item.get(), 2, parts) < 0) {
            return -1;
        }
        const int same = shows_as(parts[0].get(), text);
        if (same < 0) {
            return -1;
        }
        if (same) {
            *member = std::move(parts[1]);
            return 1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// What set_member did.
enum Stored : int { kStoreError = -1, kNoMember = 0, kStored = 1, kRefused = 2 };

// container[key] = value: kStored, or kRefused when the container refuses the
// item with TypeError (cleared, as `except TypeError` would), kStoreError on
// any other error.
Stored assign(PyObject* container, PyObject* key, PyObject* value) {
    if (PyObject_SetItem(container, key, value) == 0) {
        return kStored;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        return kStoreError;
    }
    PyErr_Clear();
    return kRefused;
}

// Stores `value` as the member of `container` that a bracket key names: for an
// instance of list, item [int(key)]; for an instance of dict, under the first
// key of list(container) that shows as `text`. kNoMember when the container
// has no such member (or is of another kind).
Stored set_member(PyObject* container, PyObject* text, PyObject* value) {
    int is = PyObject_IsInstance(container, reinterpret_cast<PyObject*>(&PyList_Type));
    if (is < 0) {
        return kStoreError;
    }
    if (is) {
        Ref index;
        const int found = index_in(container, text, &index);
        if (found <= 0) {
            return found < 0 ? kStoreError : kNoMember;
        }
        return assign(container, index.get(), value);
    }
    is = PyObject_IsInstance(container, reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is <= 0) {
        return is < 0 ? kStoreError : kNoMember;
    }
    Ref keys = steal(PySequence_List(container)); // a snapshot: str() below may change the dict
    if (!keys) {
        return kStoreError;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        Ref key = borrow(PyList_GET_ITEM(keys.get(), i));
        const int same = shows_as(key.get(), text);
        if (same < 0) {
            return kStoreError;
        }
        if (same) {
            return assign(container, key.get(), value);
        }
    }
    return kNoMember;
}

// Where attribute `name` and then `keys` lead from `current`: the attribute by
// getattr(current, name, current), then each key as an item, staying on the
// object reached so far where a member cannot be found.
Ref resolve(Ref current, PyObject* name, const Ref* keys, size_t nkeys) {
    Ref next = attr_or(current.get(), name, current.get());
    if (!next) {
        return {};
    }
    current = std::move(next);
    for (size_t i = 0; i < nkeys; ++i) {
        Ref member;
        const int found = get_member(current.get(), keys[i].get(), &member);
        if (found < 0) {
            return {};
        }
        if (found) {
            current = std::move(member);
        }
    }
    return current;
}

// Where an exact str walk path leads in the copy, found before the new
// predictor is built. The references are owned here, in C++ storage, so the
// objects stay alive while the predictor is built (user code that may change
// the copy) and are where the predictor then goes.
struct Spot {
    Ref holder;    // the object the earlier components led to
    Ref attr;      // the last component's attribute name
    Ref container; // with keys: what the attribute and all but the last key led to
    Ref key;       // with keys: the last key; null for a component without keys
    Ref text;      // with keys: the component's whole text
};

// Follows an exact str path one component at a time, each attribute by
// getattr(current, component, current), so a leading "self" stays on the copy,
// and each bracket key as an item. 1 with *spot filled; 0 when the path ends
// on a member of a tuple (an instance of tuple holding a member under the last
// key), which cannot take an item; -1 on error.
int locate(PyObject* root, PyObject* name, Spot* spot) {
    Buffer<Component> components;
    if (!split_path(name, components)) {
        return -1;
    }
    Ref current = borrow(root);
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        const Component& c = components[i];
        current = resolve(std::move(current), c.attr.get(), c.keys.data(), c.keys.size());
        if (!current) {
            return -1;
        }
    }
    const Component& last = components.back();
    spot->attr = borrow(last.attr.get());
    if (last.keys.empty()) {
        spot->holder = std::move(current);
        return 1;
    }
    Ref container =
        resolve(borrow(current.get()), last.attr.get(), last.keys.data(), last.keys.size() - 1);
    if (!container) {
        return -1;
    }
    const int is = PyObject_IsInstance(container.get(), reinterpret_cast<PyObject*>(&PyTuple_Type));
    if (is < 0) {
        return -1;
    }
    if (is) {
        Ref index;
        const int found = index_in(container.get(), last.keys.back().get(), &index);
        if (found != 0) {
            return found < 0 ? -1 : 0;
        }
    }
    spot->text = steal(PyUnicode_Substring(name, last.start, last.end));
    if (!spot->text) {
        return -1;
    }
    spot->holder = std::move(current);
    spot->container = std::move(container);
    spot->key = borrow(last.keys.back().get());
    return 1;
}

// Puts `value` at `spot`: setattr of the last component on the holder, or, for
// a component with keys, item assignment into the list or dict, and where the
// container holds no such member, setattr of the component's whole text on the
// holder. 1 when placed, 0 when the container refused the item with TypeError
// (nothing placed), -1 on error.
int store(const Spot& spot, PyObject* value) {
    if (!spot.key) {
        return PyObject_SetAttr(spot.holder.get(), spot.attr.get(), value) < 0 ? -1 : 1;
    }
    switch (set_member(spot.container.get(), spot.key.get(), value)) {
    case kStored:
        return 1;
    case kRefused:
        return 0;
    case kNoMember:
        return PyObject_SetAttr(spot.holder.get(), spot.text.get(), value) < 0 ? -1 : 1;
    default:
        return -1;
    }
}

// The placement for a path that is not an exact str, through its own methods:
// name.rsplit(".", 1), then len() and indexing of the result; with two parts,
// setattr of the second on getattr(root, first, root), else of name on root.
int place_by_split(PyObject* root, PyObject* name, PyObject* value) {
    PyObject* split_args[] = {name, S::dot, one};
    Ref parts = steal(PyObject_VectorcallMethod(S::rsplit, split_args, 3, nullptr));
    if (!parts) {
        return -1;
    }
    const Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) {
        return -1;
    }
    if (n != 2) {
        return PyObject_SetAttr(root, name, value);
    }
    Ref first = steal(PyObject_GetItem(parts.get(), zero));
    if (!first) {
        return -1;
    }
    Ref parent = attr_or(root, first.get(), root);
    if (!parent) {
        return -1;
    }
    Ref last = steal(PyObject_GetItem(parts.get(), one));
    return last ? PyObject_SetAttr(parent.get(), last.get(), value) : -1;
}

// ---------------------------------------------------------------------------
// inject_instructions

// Whether `obj` holds predictors of its own, as an agent does (a ReAct module
// keeps its own signature and builds an inner predictor from it): it has
// "named_sub_modules", and obj.named_sub_modules(), called once with no
// arguments, yields besides obj itself an object that has "signature". Such an
// object takes the new signature in place rather than being replaced by a bare
// predictor. An object without named_sub_modules counts as a plain predictor.
// 1 or 0, -1 on error.
int holds_predictors(PyObject* obj) {
    int found = has_attr(obj, S::named_sub_modules);
    if (found <= 0) {
        return found;
    }
    Ref it = sub_modules(obj);
    if (!it) {
        return -1;
    }
    while (Ref item = steal(PyIter_Next(it.get()))) {
        Ref pair[2]; // name, sub
        if (unpack(item.get(), 2, pair) < 0) {
            return -1;
        }
        if (pair[1].get() == obj) {
            continue;
        }
        found = has_attr(pair[1].get(), S::signature);
        if (found != 0) {
            return found;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The predictor just built: `rebuilt.<inner>` read now, or `rebuilt` itself
// when inner is null.
Ref built_predictor(PyObject* rebuilt, PyObject* inner) {
    return inner != nullptr ? attr(rebuilt, inner) : borrow(rebuilt);
}

// Carries the settings of the replaced predictor `old` over to the new one: its
// `lm` when that is not None, and a shallow dict copy of its `config` when that
// is truthy, so that changing one copy's settings leaves the other's alone. The
// new predictor is read only when there is something to set on it.
int carry_settings(PyObject* old, PyObject* rebuilt, PyObject* inner) {
    int found = has_attr(old, S::lm);
    if (found < 0) {
        return -1;
    }
    if (found) {
        Ref lm = attr(old, S::lm);
        if (!lm) {
            return -1;
        }
        if (lm.get() != Py_None) {
            Ref target = built_predictor(rebuilt, inner);
            if (!target || PyObject_SetAttr(target.get(), S::lm, lm.get()) < 0) {
                return -1;
            }
        }
    }
    found = has_attr(old, S::config);
    if (found <= 0) {
        return found;
    }
    Ref config = attr(old, S::config);
    if (!config) {
        return -1;
    }
    found = truth(config.get());
    if (found <= 0) {
        return found;
    }
    // dict(config), made before the new predictor is read, as the Python
    // assignment `new.config = dict(config)` evaluates it.
    Ref copied = call1(reinterpret_cast<PyObject*>(&PyDict_Type), config.get());
    if (!copied) {
        return -1;
    }
    Ref target = built_predictor(rebuilt, inner);
    return target ? PyObject_SetAttr(target.get(), S::config, copied.get()) : -1;
}

// A new predictor in place of `old`: dspy.<class_name>(new_sig), given the old
// demos when they are truthy and then the old settings. `inner` names the
// attribute of the built object that is the predictor proper (nullptr: the
// built object itself); it is read only when there is something to set on it.
Ref rebuild(Function* self, PyObject* class_name, PyObject* new_sig, PyObject* old,
            PyObject* old_demos, PyObject* inner) {
    Ref rebuilt = construct(self, class_name, new_sig);
    if (!rebuilt) {
        return {};
    }
    int found = truth(old_demos);
    if (found < 0) {
        return {};
    }
    if (found) {
        Ref target = built_predictor(rebuilt.get(), inner);
        if (!target || PyObject_SetAttr(target.get(), S::demos, old_demos) < 0) {
            return {};
        }
    }
    if (carry_settings(old, rebuilt.get(), inner) < 0) {
        return {};
    }
    return rebuilt;
}

PyObject* inject_instructions(Function* self, const Bound& args) {
    PyObject* module = args.obj[0];
    PyObject* new_instructions = args.obj[1];

    Ref new_module = call_global(self, S::deepcopy, module);
    if (!new_module) {
        return nullptr;
    }

    // First stage: the named children. The predictor found is rebuilt as a
    // chain-of-thought module carrying its demos and settings, or, when it is an
    // agent, takes the new signature in place.
    for (PyObject** attr_name : kCandidates) {
        Ref parent = attr_or(new_module.get(), *attr_name, Py_None);
        if (!parent) {
            return nullptr;
        }
        if (parent.get() == Py_None) {
            continue;
        }
        Ref predict;
        int found = offered_predictor(parent.get(), &predict);
        if (found < 0) {
            return nullptr;
        }
        if (!found) {
            continue;
        }
        Ref sig = attr(predict.get(), S::signature);
        if (!sig) {
            return nullptr;
        }
        found = has_attr(sig.get(), S::with_instructions);
        if (found < 0) {
            return nullptr;
        }
        if (!found) {
            continue;
        }
        Ref new_sig = call_method1(sig.get(), S::with_instructions, new_instructions);
        if (!new_sig) {
            return nullptr;
        }
        found = holds_predictors(predict.get());
        if (found < 0) {
            return nullptr;
        }
        if (found) {
            // An agent keeps its type, tools and inner predictors.
            if (PyObject_SetAttr(predict.get(), S::signature, new_sig.get()) < 0) {
                return nullptr;
            }
            return new_module.release();
        }
        found = has_attr(predict.get(), S::demos);
        if (found < 0) {
            return nullptr;
        }
        Ref old_demos = found ? attr(predict.get(), S::demos) : borrow(Py_None);
        if (!old_demos) {
            return nullptr;
        }
        Ref rebuilt = rebuild(self, S::ChainOfThought, new_sig.get(), predict.get(),
                              old_demos.get(), S::predict);
        if (!rebuilt || PyObject_SetAttr(new_module.get(), *attr_name, rebuilt.get()) < 0) {
            return nullptr;
        }
        return new_module.release();
    }

    // Second stage: the first sub-module whose signature offers with_instructions.
    Ref it = sub_modules(new_module.get());
    if (!it) {
        return nullptr;
    }
    while (Ref item = steal(PyIter_Next(it.get()))) {
        Ref pair[2]; // name, sub
        if (unpack(item.get(), 2, pair) < 0) {
            return nullptr;
        }
        PyObject* name = pair[0].get();
        PyObject* sub = pair[1].get();
        int found = has_attr(sub, S::signature);
        if (found < 0) {
            return nullptr;
        }
        if (!found) {
            continue;
        }
        Ref sig = attr(sub, S::signature);
        if (!sig) {
            return nullptr;
        }
        found = has_attr(sig.get(), S::with_instructions);
        if (found < 0) {
            return nullptr;
        }
        if (!found) {
            continue;
        }
        sig = attr(sub, S::signature);
        if (!sig) {
            return nullptr;
        }
        Ref new_sig = call_method1(sig.get(), S::with_instructions, new_instructions);
        if (!new_sig) {
            return nullptr;
        }
        // The copy's root is itself the predictor (DSPy yields the root first,
        // as "self"), or the sub-module is an agent: it takes the new signature
        // and keeps its type, demos, settings and inner predictors.
        found = sub == new_module.get() ? 1 : holds_predictors(sub);
        if (found < 0) {
            return nullptr;
        }
        if (found) {
            if (PyObject_SetAttr(sub, S::signature, new_sig.get()) < 0) {
                return nullptr;
            }
            return new_module.release();
        }
        // An exact str path is followed before anything is built. A predictor
        // held in a tuple, which cannot take a new member, takes the new
        // signature in place and nothing is built.
        const bool by_path = PyUnicode_CheckExact(name);
        Spot spot;
        if (by_path) {
            found = locate(new_module.get(), name, &spot);
            if (found < 0) {
                return nullptr;
            }
            if (!found) {
                if (PyObject_SetAttr(sub, S::signature, new_sig.get()) < 0) {
                    return nullptr;
                }
                return new_module.release();
            }
        }
        Ref old_demos = attr_or(sub, S::demos, Py_None);
        if (!old_demos) {
            return nullptr;
        }
        Ref rebuilt = rebuild(self, S::Predict, new_sig.get(), sub, old_demos.get(), nullptr);
        if (!rebuilt) {
            return nullptr;
        }
        if (!by_path) {
            return place_by_split(new_module.get(), name, rebuilt.get()) < 0 ? nullptr
                                                                             : new_module.release();
        }
        found = store(spot, rebuilt.get());
        if (found < 0) {
            return nullptr;
        }
        // A container that refused the member (TypeError): in place, as for a tuple.
        if (!found && PyObject_SetAttr(sub, S::signature, new_sig.get()) < 0) {
            return nullptr;
        }
        return new_module.release();
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return new_module.release();
}

const Param kInjectInstructionsParams[] = {
    {"module", "dspy.Module"},
    {"new_instructions", "str", Kind::ExactStr},
};
FunctionDef inject_instructions_def = {
    "inject_instructions",
    nullptr,
    "Return a deep copy of module with updated signature instructions.\n"
    "\n"
    "    Preserves demos (few-shot examples) attached to the predict module.\n"
    "    ",
    kInjectInstructionsParams,
    2,
    "dspy.Module",
    inject_instructions,
};

// ---------------------------------------------------------------------------
// inject_demos

PyObject* inject_demos(Function* self, const Bound& args) {
    PyObject* module = args.obj[0];
    PyObject* demos = args.obj[1];

    Ref new_module = call_global(self, S::deepcopy, module);
    if (!new_module) {
        return nullptr;
    }
    Ref predict = call_global(self, S::find_predict_module, new_module.get());
    if (!predict) {
        return nullptr;
    }
    if (predict.get() != Py_None) {
        const int found = has_attr(predict.get(), S::demos);
        if (found < 0 || (found && PyObject_SetAttr(predict.get(), S::demos, demos) < 0)) {
            return nullptr;
        }
    }
    return new_module.release();
}

const Param kInjectDemosParams[] = {
    {"module", "dspy.Module"},
    {"demos", "list", Kind::ExactList},
};
FunctionDef inject_demos_def = {
    "inject_demos",     nullptr, "Return a deep copy of module with updated few-shot demos.",
    kInjectDemosParams, 2,       "dspy.Module",
    inject_demos,
};

// ---------------------------------------------------------------------------
// clone_module

PyObject* clone_module(Function* self, const Bound& args) {
    return call_global(self, S::deepcopy, args.obj[0]).release();
}

FunctionDef clone_module_def = {
    "clone_module", nullptr,      "Deep copy a DSPy module.", kModuleParam, 1,
    "dspy.Module",  clone_module,
};

// ---------------------------------------------------------------------------
// Module body

// `import <name>` for a top-level module: builtins.__import__(name, globals, {},
// None, 0), bound as the global `name` of `target`.
int import_module(PyObject* target, PyObject* name) {
    Ref import = dict_get(PyEval_GetBuiltins(), S::import);
    if (!import) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return -1;
    }
    Ref locals = steal(PyDict_New());
    if (!locals) {
        return -1;
    }
    PyObject* args[] = {name, PyModule_GetDict(target), locals.get(), Py_None, zero};
    Ref module = steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
    return module ? PyObject_SetAttr(target, name, module.get()) : -1;
}

int modwright_body(PyObject* module) {
    if (intern_names(kNames) < 0) {
        return -1;
    }
    if (prepare_all({&find_predict_module_def, &extract_instructions_def, &inject_instructions_def,
                     &inject_demos_def, &clone_module_def},
                    kSource) < 0) {
        return -1;
    }
    Py_XSETREF(zero, PyLong_FromLong(0));
    Py_XSETREF(one, PyLong_FromLong(1));
    if (zero == nullptr || one == nullptr) {
        return -1;
    }

    if (import_from(module, "copy", "copy", {S::deepcopy}, 0) < 0 ||
        import_from(module, "typing", "typing", {S::Optional}, 0) < 0 ||
        import_module(module, S::dspy) < 0) {
        return -1;
    }
    if (add_functions(module, {&find_predict_module_def, &extract_instructions_def,
                               &inject_instructions_def, &inject_demos_def, &clone_module_def}) <
        0) {
        return -1;
    }
    Ref test = steal(PyDict_New());
    return test ? PyObject_SetAttr(module, S::test, test.get()) : -1;
}

void forget_statics() {
    forget_names(kNames);
    zero = one = nullptr;
}

ModuleSpec modwright_module{
    "modwright",
    "Utilities for extracting/injecting instructions in DSPy modules.",
    modwright_body,
    forget_statics,
};

} // namespace

PyMODINIT_FUNC PyInit_modwright(void) {
    return init_module(modwright_module);
}
