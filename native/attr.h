// Attribute reads that remember, for the type they last saw, where a name lives.
//
// PyObject_GetAttr from C pays the full lookup each time, while bytecode keeps an
// inline cache per call site. AttrCache is that cache for a C call site: after a
// generic read it records, under the type's version tag, that the name is a
// __slots__ member (or lives only in a plain instance __dict__), and later reads
// load it directly. Any change of type, version tag or getattro, an empty slot or
// a missing key goes back to PyObject_GetAttr, so values and errors are exactly
// those of the generic read. A cache lives on the stack of one call (or inside a
// per-call key function), never in module state.
#pragma once

#include "ref.h"

#include <structmember.h>

namespace tarvik {

class AttrCache {
  public:
    // A new reference, or empty with an exception set.
    PyObject* get(PyObject* obj, PyObject* name) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp == type_ && tp->tp_version_tag == tag_ &&
            (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
            tp->tp_getattro == PyObject_GenericGetAttr) {
            PyObject* slot = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset_);
            if (how_ == How::Slot) {
                if (slot != nullptr) {
                    return Py_NewRef(slot);
                }
            } else if (slot != nullptr) {
                // `slot` is the instance dict; the type has nothing under `name`.
                Ref value = dict_get(slot, name);
                if (value) {
                    return value.release();
                }
                if (PyErr_Occurred()) {
                    return nullptr;
                }
            }
        }
        return learn(obj, name);
    }

    // The value of a remembered, filled __slots__ member of `obj`, borrowed, or
    // nullptr when that shortcut does not apply (nothing is looked up then).
    PyObject* peek_slot(PyObject* obj) const {
        PyTypeObject* tp = Py_TYPE(obj);
        if (how_ == How::Slot && tp == type_ && tp->tp_version_tag == tag_ &&
            (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
            tp->tp_getattro == PyObject_GenericGetAttr) {
            return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset_);
        }
        return nullptr;
    }

  private:
    enum class How : unsigned char { Slot, Dict };

    // Finds out where `name` lives for this type, then reads it: a slot is
    // loaded directly (what the member descriptor's __get__ would do), anything
    // else is read by PyObject_GetAttr.
    PyObject* learn(PyObject* obj, PyObject* name) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp->tp_getattro == PyObject_GenericGetAttr) {
            PyObject* descr = _PyType_Lookup(tp, name); // borrowed, never raises
            if ((tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag != 0) {
                if (descr != nullptr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
                    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
                    if (member->type == T_OBJECT_EX && !(member->flags & READ_RESTRICTED)) {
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
    unsigned int tag_ = 0;
    Py_ssize_t offset_ = 0;
    How how_ = How::Slot;
};

} // namespace tarvik
