// Attribute reads that remember, for the type they last saw, where a name lives.
//
// PyObject_GetAttr from C pays the full lookup each time, while bytecode keeps an
// inline cache per call site. AttrCache is that cache for a C call site: after a
// generic read it records, under the type's version tag, that the name is a
// __slots__ member (or lives only in a plain instance __dict__), and later reads
// load it directly. Any change of type, version tag or getattro, an empty slot or
// a missing key goes back to the generic read's own behaviour, so values and
// errors are exactly those of PyObject_GetAttr. A cache lives on the stack of one
// call or in a function object (Function::cache), never in module state: a
// function object dies with its interpreter, and within one interpreter a
// (type, version tag) pair is never reused, since tags come from a counter
// that only grows (a type freed and another allocated at its address gets a
// new tag, or the invalid one when the counter is spent). A cache runs no user
// code between checking and using what it remembers, so a call that re-enters
// the same function and overwrites the memory meanwhile does no harm.
//
// What the generic read (PyObject_GenericGetAttr) does for a name, and how the
// remembered shortcut keeps each step:
// - It looks the name up along the type's MRO. The shortcut serves only while
//   the type is the one it learned on, with the same valid version tag: any
//   change to the type or a base (a new property, a __getattr__, new __bases__)
//   gives the type a new tag, and a __class__ assignment gives the object
//   another type, so the lookup's result is still the one it learned.
// - tp_getattro must be PyObject_GenericGetAttr itself (a __getattr__ or
//   __getattribute__ replaces it), checked on every read.
// - A member descriptor checks that the object is an instance of the
//   descriptor's class (TypeError otherwise): a slot is remembered only when the
//   type is a subtype of that class, a property of the MRO that the tag covers.
// - The member's __get__ loads the slot, raising AttributeError when it is
//   empty: an empty slot goes the generic way, which raises that error itself.
// - Without a descriptor the instance dict is consulted, held by a strong
//   reference across the lookup (a key's __eq__ may replace obj.__dict__, freeing
//   the dict), and a missing key raises AttributeError at once, without a second
//   lookup (which would run such an __eq__ twice).
//
// Interpreter lock: the checks (type, version tag, getattro) and the load of the
// slot that they vouch for are one step because no other thread runs between
// them; so is the load of a slot and the new reference taken to its value (a
// thread that empties the slot could free the value in between). The memory
// itself (type_, tag_, offset_, how_) is written by whichever call learns, and
// a call reads it whole only because no other call writes it meanwhile. A
// free-threaded build needs per-thread caches (or one published atomically as
// a whole), the type's lock or a version check after the load, and
// Py_TryIncRef-style loads of slot values.
#pragma once

#include "ref.h"

#include <structmember.h>

namespace tarvik {

// Whether the type's version tag currently identifies its attributes. On 3.11
// and 3.12 the tag is usable while Py_TPFLAGS_VALID_VERSION_TAG is set (3.11
// leaves a stale tag behind when it clears the flag; 3.12 clears both). 3.13 no
// longer sets that flag: a modified type gets the tag 0, which is the invalid one.
inline bool type_tag_valid(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030D0000
    return tp->tp_version_tag != 0;
#else
    return (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag != 0;
#endif
}

// The AttributeError that PyObject_GetAttr raises for a name found neither on
// type `tp` nor in the instance dict of `obj`: the generic getattr's message
// (type name cut at 50 characters before 3.12, at 100 since), and the error's
// `name` and `obj` set as PyObject_GetAttr sets them.
inline void raise_no_attribute(PyTypeObject* tp, PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", tp->tp_name, name);
#else
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", tp->tp_name, name);
#endif
#if PY_VERSION_HEX >= 0x030C0000
    Ref error = steal(PyErr_GetRaisedException());
    if (PyObject_SetAttrString(error.get(), "name", name) == 0 &&
        PyObject_SetAttrString(error.get(), "obj", obj) == 0) {
        PyErr_SetRaisedException(error.release());
    }
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref error = steal(value);
    if (error && PyObject_SetAttrString(error.get(), "name", name) == 0 &&
        PyObject_SetAttrString(error.get(), "obj", obj) == 0) {
        PyErr_Restore(type, error.release(), traceback);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
}

class AttrCache {
  public:
    // A new reference, or empty with an exception set.
    PyObject* get(PyObject* obj, PyObject* name) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (!applies(tp) || how_ == How::Method) {
            return learn(obj, name);
        }
        PyObject* slot = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset_);
        if (how_ == How::Slot) {
            // Filled: what the member's __get__ returns. Empty: the generic read
            // raises the interpreter's own AttributeError, having run no user code.
            return slot != nullptr ? Py_NewRef(slot) : learn(obj, name);
        }
        if (slot == nullptr) {
            return learn(obj, name); // no dict yet: the generic read raises
        }
        // `slot` is the instance dict; the type has nothing under `name`. The dict
        // and the type are held while a key's __eq__ may run and replace them.
        Ref dict = borrow(slot);
        Ref type = borrow(reinterpret_cast<PyObject*>(tp));
        Ref value = dict_get(dict.get(), name);
        if (!value && !PyErr_Occurred()) {
            raise_no_attribute(tp, obj, name);
        }
        return value.release();
    }

    // The value of a remembered, filled __slots__ member of `obj`, borrowed, or
    // nullptr when that shortcut does not apply (nothing is looked up then). It
    // keeps what get() keeps for a slot: same type, valid unchanged tag, generic
    // getattro, a member of a class the type derives from (checked when learned).
    PyObject* peek_slot(PyObject* obj) const {
        PyTypeObject* tp = Py_TYPE(obj);
        if (how_ == How::Slot && applies(tp)) {
            return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset_);
        }
        return nullptr;
    }

    // obj.<name>(arg), as PyObject_VectorcallMethod calls it; a new reference, or
    // empty with an exception set.
    //
    // That call looks the name up as the generic read does and, when the type
    // gives a method descriptor and the instance dict (if any) has nothing under
    // the name, calls the descriptor with `obj` prepended instead of making a
    // bound method. The shortcut remembers, under the type's valid version tag
    // and with the generic getattro (checked as for get()), that the name
    // resolved on the type to a plain Python function (PyFunction_Type exactly,
    // not a subclass, staticmethod, classmethod or property) and that instances
    // of the type have no instance dict at all (no dict offset, no managed
    // dict), so nothing can shadow it. The function is then called the way that
    // call would call it. While the tag is unchanged, the type's dict still holds
    // that very function (CPython's own method cache relies on the same); it is
    // held strongly across the call, which may change the type and drop it.
    //
    // When the type has nothing under the name and its instances keep a plain
    // instance dict, that call reads the name from the dict (held strongly across
    // the lookup) and calls the value with `arg` alone: get() remembers that case
    // and reads the dict as the call would, raising the same AttributeError for a
    // missing key without a second lookup. Anything else goes through
    // PyObject_VectorcallMethod itself.
    PyObject* call_method(PyObject* obj, PyObject* name, PyObject* arg) {
        PyTypeObject* tp = Py_TYPE(obj);
        PyObject* args[] = {obj, arg};
        if (how_ == How::Method && applies(tp)) {
            Ref method = borrow(method_);
            return PyObject_Vectorcall(method.get(), args, 2, nullptr);
        }
        if (how_ == How::Dict && applies(tp)) {
            Ref callable = steal(get(obj, name));
            return callable ? PyObject_Vectorcall(callable.get(), args + 1, 1, nullptr) : nullptr;
        }
        if (tp->tp_getattro == PyObject_GenericGetAttr) {
            PyObject* descr = _PyType_Lookup(tp, name); // borrowed, never raises, runs no code
            if (!type_tag_valid(tp) || (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
                // the generic call
            } else if (descr != nullptr && Py_IS_TYPE(descr, &PyFunction_Type) &&
                       tp->tp_dictoffset == 0) {
                remember(tp, 0, How::Method);
                method_ = descr;
            } else if (descr == nullptr && tp->tp_dictoffset > 0) {
                remember(tp, tp->tp_dictoffset, How::Dict);
            }
        }
        return PyObject_VectorcallMethod(name, args, 2, nullptr);
    }

  private:
    enum class How : unsigned char { Slot, Dict, Method };

    bool applies(PyTypeObject* tp) const {
        return tp == type_ && tp->tp_version_tag == tag_ && type_tag_valid(tp) &&
               tp->tp_getattro == PyObject_GenericGetAttr;
    }

    // Finds out where `name` lives for this type, then reads it: a slot is
    // loaded directly (what the member descriptor's __get__ would do), anything
    // else is read by PyObject_GetAttr.
    PyObject* learn(PyObject* obj, PyObject* name) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp->tp_getattro == PyObject_GenericGetAttr) {
            PyObject* descr = _PyType_Lookup(tp, name); // borrowed, never raises, runs no code
            if (type_tag_valid(tp)) {
                if (descr != nullptr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
                    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
                    if (member->type == T_OBJECT_EX && !(member->flags & READ_RESTRICTED) &&
#ifdef Py_RELATIVE_OFFSET
                        !(member->flags & Py_RELATIVE_OFFSET) &&
#endif
                        // A slot of an unrelated class: the generic read raises TypeError.
                        PyType_IsSubtype(tp, PyDescr_TYPE(descr))) {
                        remember(tp, member->offset, How::Slot);
                        PyObject* slot = *reinterpret_cast<PyObject**>(
                            reinterpret_cast<char*>(obj) + member->offset);
                        if (slot != nullptr) {
                            return Py_NewRef(slot);
                        }
                    }
                } else if (descr == nullptr && tp->tp_dictoffset > 0 &&
                           !(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
                    remember(tp, tp->tp_dictoffset, How::Dict);
                }
            }
        }
        return PyObject_GetAttr(obj, name);
    }

    void remember(PyTypeObject* tp, Py_ssize_t offset, How how) {
        type_ = tp;
        tag_ = tp->tp_version_tag;
        offset_ = offset;
        how_ = how;
    }

    // Compared by identity only; dereferenced only when it is Py_TYPE of a live object.
    PyTypeObject* type_ = nullptr;
    // How::Method: the function the type's dict holds under the name while tag_ is current.
    PyObject* method_ = nullptr;
    unsigned int tag_ = 0;
    Py_ssize_t offset_ = 0;
    How how_ = How::Slot;
};

} // namespace tarvik
