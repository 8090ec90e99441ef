// Owning references and the small helpers every module body leans on.
//
// Error idiom: a function that can fail returns an empty Ref (or -1 for an int
// status) with a Python exception set, and the caller returns at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

namespace tarvik {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::move(*this));
        p_ = std::exchange(other.p_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (possibly null: the error case).
    static Ref steal(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

inline Ref steal(PyObject* o) noexcept {
    return Ref::steal(o);
}
inline Ref borrow(PyObject* o) noexcept {
    return Ref::borrow(o);
}

// Python truth testing: 1, 0, or -1 with an exception set.
inline int truth(PyObject* o) {
    if (o == Py_True) {
        return 1;
    }
    if (o == Py_False || o == Py_None) {
        return 0;
    }
    if (PyUnicode_CheckExact(o)) {
        return PyUnicode_GET_LENGTH(o) != 0;
    }
    if (PyList_CheckExact(o)) {
        return PyList_GET_SIZE(o) != 0;
    }
    return PyObject_IsTrue(o);
}

// An attribute probe with the semantics of hasattr() and getattr(o, name, default):
// 1 and *out set when found, 0 when the lookup raised AttributeError (or a
// subclass of it, which is swallowed), -1 for any other exception.
inline int probe(PyObject* o, PyObject* name, Ref* out) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(o, name, &value);
#else
    int found = _PyObject_LookupAttr(o, name, &value);
#endif
    *out = steal(value);
    return found;
}

inline int has_attr(PyObject* o, PyObject* name) {
    Ref ignored;
    return probe(o, name, &ignored);
}

// getattr(o, name, fallback): a new reference, or empty with an exception set.
inline Ref attr_or(PyObject* o, PyObject* name, PyObject* fallback) {
    Ref value;
    int found = probe(o, name, &value);
    if (found < 0) {
        return {};
    }
    return found ? std::move(value) : borrow(fallback);
}

inline Ref attr(PyObject* o, PyObject* name) {
    return steal(PyObject_GetAttr(o, name));
}

// Looks a key up in a dict: a new reference, empty with no exception when the
// key is absent, empty with an exception on error.
inline Ref dict_get(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    PyDict_GetItemRef(dict, key, &value);
    return steal(value);
#else
    return borrow(PyDict_GetItemWithError(dict, key));
#endif
}

// Whether this interpreter keeps a per-dict version (ma_version_tag) that every
// change of a dict replaces with a new value from a counter that only grows
// (process-wide in 3.11, per interpreter since 3.12): 3.11 to 3.13 do (3.12
// deprecated the field, 3.14 removed it, and nothing is remembered by it there).
// A memory keyed on that version is valid exactly while the dict is unchanged
// since it was filled:
// - 3.11 has no dict watchers; each insertion, replacement, deletion or clear
//   stores a new version as it applies the change.
// - 3.12 and 3.13 call the dict's watchers first, with the old contents and the
//   old version still in place, then take the next counter value and store it
//   together with the change. A memory filled from inside a watcher callback
//   (which sees the namespace before the change) records the old version, and
//   stops matching once the change lands; no version recorded earlier can equal
//   the new one, since the counter has moved past every one it gave out.
// The low bits that 3.12 and 3.13 keep for watcher bookkeeping change only when
// the dict is watched or changed, which at worst forgets a memory needlessly.
// Interpreter lock: a version read and the lookups it vouches for describe one
// state of the dict only while no other thread can change it in between; a
// free-threaded build needs the dict's lock around check and use, or no memory
// at all.
#if PY_VERSION_HEX < 0x030E0000
inline constexpr bool kDictVersions = true;
inline uint64_t dict_version(PyObject* dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#else
inline constexpr bool kDictVersions = false;
inline uint64_t dict_version(PyObject*) {
    return 0;
}
#endif

// list.append(item), storing directly while the list has room.
// Interpreter lock: the store and the size update are one step only while no
// other thread runs; free-threaded, they need the list's lock (as list.append
// takes it), or any list another thread can reach must go through PyList_Append.
inline int list_append(PyObject* list, PyObject* item) {
    PyListObject* l = reinterpret_cast<PyListObject*>(list);
    const Py_ssize_t n = Py_SIZE(l);
    if (n < l->allocated) {
        l->ob_item[n] = Py_NewRef(item);
        Py_SET_SIZE(l, n + 1);
        return 0;
    }
    return PyList_Append(list, item);
}

// Interned str constants, created when a module body runs.
struct Name {
    PyObject** slot;
    const char* text;
};

template <size_t N> int intern_names(const Name (&names)[N]) {
    for (const Name& n : names) {
        PyObject* s = PyUnicode_InternFromString(n.text);
        if (s == nullptr) {
            return -1;
        }
        Py_XSETREF(*n.slot, s);
    }
    return 0;
}

// Drops the names without releasing them: for after the interpreter that owned
// them has been finalised.
template <size_t N> void forget_names(const Name (&names)[N]) {
    for (const Name& n : names) {
        *n.slot = nullptr;
    }
}

} // namespace tarvik
