// tarvik.optimizers.fendrel.mining: contrastive pairs from scored attempts,
// grouping by error type, and failure-focused example selection.
//
// Every function reads the caller's objects through the object protocol and
// builds new lists, dicts and records; none writes to an argument. User code
// called back from here (properties, comparisons, format_context) may change the
// caller's lists meanwhile, so loops re-read a list's current length and hold
// strong references to every item they work on.
//
// The interpreter lock. Every shortcut here and in native/ is sound because one
// thread at a time runs Python code and touches objects: a stretch of C code that
// calls no user code and starts no collection sees the objects unchanged. A
// free-threaded build loses that; what each shortcut then needs is written beside
// it under "Interpreter lock". In short:
// - borrowed reads of the caller's lists (PyList_GET_ITEM, then a new reference)
//   and the sort's snapshot need the list's own lock (or PyList_GetItemRef);
// - the memories kept in a function object (AttrCache, the remembered keyword
//   names, the remembered globals) are written by whichever call runs, so they
//   need per-thread copies or atomically published entries;
// - list_append's direct store and the grouping's remembered lists need the
//   group list's and the result dict's locks, since other threads can reach both
//   through the collector;
// - the dict and type versions these memories check are read without the dict's
//   or type's lock, and a check followed by a use is one step only under the lock.

#include "buffer.h"
#include "function.h"
#include "module.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace {

using namespace tarvik;

constexpr const char* kSource = "tarvik/optimizers/fendrel/mining.cpp";
constexpr Py_ssize_t kOutputLimit = 500; // characters kept of each output text

// Interned names.
namespace S {
PyObject *score, *value, *prediction, *reasoning, *error_type, *feedback, *format_context;
PyObject *make_pair, *ContrastiveExample, *Optional, *Attempt, *ExampleFormatter;
PyObject *sort, *key, *test, *getitem, *init, *append;
PyObject *context, *bad_output, *bad_score, *good_output, *good_score, *bad_reasoning,
    *good_reasoning;
} // namespace S

const Name kNames[] = {
    {&S::score, "score"},
    {&S::value, "value"},
    {&S::prediction, "prediction"},
    {&S::reasoning, "reasoning"},
    {&S::error_type, "error_type"},
    {&S::feedback, "feedback"},
    {&S::format_context, "format_context"},
    {&S::make_pair, "_make_pair"},
    {&S::ContrastiveExample, "ContrastiveExample"},
    {&S::Optional, "Optional"},
    {&S::Attempt, "Attempt"},
    {&S::ExampleFormatter, "ExampleFormatter"},
    {&S::sort, "sort"},
    {&S::key, "key"},
    {&S::test, "__test__"},
    {&S::getitem, "__getitem__"},
    {&S::init, "__init__"},
    {&S::append, "append"},
    {&S::context, "context"},
    {&S::bad_output, "bad_output"},
    {&S::bad_score, "bad_score"},
    {&S::good_output, "good_output"},
    {&S::good_score, "good_score"},
    {&S::bad_reasoning, "bad_reasoning"},
    {&S::good_reasoning, "good_reasoning"},
};

// Bound once, when the module body runs.
PyObject* builtin_sorted = nullptr;
PyObject* builtin_max = nullptr;
PyObject* builtin_min = nullptr;
bool scan_extrema_in_c = false;   // max and min are the interpreter's own
bool sorted_is_builtin = false;   // so is sorted
PyObject* key_kwnames = nullptr;  // ("key",)
PyObject* pair_kwnames = nullptr; // the nine ContrastiveExample keywords, in order
PyObject* pair_dict = nullptr;    // dict(**{name: None for name in pair_kwnames}), never shown
PyObject* empty_str = nullptr;
initproc python_init_slot = nullptr; // the tp_init of a class that defines __init__ itself

// ---------------------------------------------------------------------------
// Small readers

// attempt.score.value
Ref score_value(PyObject* attempt, AttrCache& score_cache, AttrCache& value_cache) {
    Ref score = steal(score_cache.get(attempt, S::score));
    if (!score) {
        return {};
    }
    return steal(value_cache.get(score.get(), S::value));
}

// seq[i] with Python's indexing (negative from the end), for whatever the
// import-bound sorted() returned.
Ref item_at(PyObject* seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq)) {
        const Py_ssize_t size = PyList_GET_SIZE(seq);
        if (i < 0) {
            i += size;
        }
        if (i < 0 || i >= size) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return {};
        }
        return borrow(PyList_GET_ITEM(seq, i));
    }
    Ref index = steal(PyLong_FromSsize_t(i));
    return index ? steal(PyObject_GetItem(seq, index.get())) : Ref();
}

Ref call1(PyObject* fn, PyObject* arg) {
    return steal(PyObject_CallOneArg(fn, arg));
}

// Reads the attributes that a pair is built from, remembering per site where
// each lives, in the memory of the _make_pair function object: it carries over
// from pair to pair and from call to call, whether _make_pair is called on its
// own or from mine_tiered_pairs.
class PairReader {
  public:
    enum Site { Prediction, Score, Value, ErrorType, Feedback, Reasoning, FormatContext, kSites };
    static_assert(kSites <= kAttrSites);

    explicit PairReader(Function* make_pair) : caches_(make_pair->cache) {}

    Ref read(PyObject* obj, PyObject* name, Site site) {
        return steal(caches_[site].get(obj, name));
    }

    // formatter.format_context(example)
    Ref format_context(PyObject* formatter, PyObject* example) {
        return steal(caches_[FormatContext].call_method(formatter, S::format_context, example));
    }

  private:
    AttrCache* caches_;
};

extern FunctionDef make_pair_def;
PyObject* build_pair(Function* self, PyObject* example, PyObject* bad, PyObject* good,
                     PyObject* formatter, PairReader& reader);

// ---------------------------------------------------------------------------
// mine_tiered_pairs

PyObject* attempt_score_key(Function* self, const Bound& args) {
    return score_value(args.obj[0], self->cache[0], self->cache[1]).release();
}

const Param kScoreKeyParams[] = {{"a", nullptr}};
FunctionDef score_key_def = {
    "<lambda>",        "mine_tiered_pairs.<locals>.<lambda>", nullptr, kScoreKeyParams, 1, nullptr,
    attempt_score_key,
};

// Whether `better.score.value - worse.score.value >= threshold` holds, reading
// the better attempt's value first. 1, 0 or -1.
int improves(PyObject* better, PyObject* worse, double threshold, Ref& threshold_obj,
             AttrCache* caches) {
    Ref high = score_value(better, caches[0], caches[1]);
    if (!high) {
        return -1;
    }
    Ref low = score_value(worse, caches[0], caches[1]);
    if (!low) {
        return -1;
    }
    if (PyFloat_CheckExact(high.get()) && PyFloat_CheckExact(low.get())) {
        return PyFloat_AS_DOUBLE(high.get()) - PyFloat_AS_DOUBLE(low.get()) >= threshold;
    }
    Ref difference = steal(PyNumber_Subtract(high.get(), low.get()));
    if (!difference) {
        return -1;
    }
    if (!threshold_obj && !(threshold_obj = steal(PyFloat_FromDouble(threshold)))) {
        return -1;
    }
    Ref verdict = steal(PyObject_RichCompare(difference.get(), threshold_obj.get(), Py_GE));
    return verdict ? truth(verdict.get()) : -1;
}

// Looks up the global _make_pair, calls it and appends the pair. When the global
// is still this module's own function, its body runs directly: the binding it
// would do cannot fail here (four positional arguments, `example` already known
// to be a dict), and the reader's caches stay warm.
int add_pair(Function* self, PyObject* pairs, PyObject* example, PyObject* bad, PyObject* good,
             PyObject* formatter) {
    Ref make_pair = global(self, S::make_pair);
    if (!make_pair) {
        return -1;
    }
    Ref pair;
    if (is_function(make_pair.get()) &&
        reinterpret_cast<Function*>(make_pair.get())->def == &make_pair_def) {
        Function* own = reinterpret_cast<Function*>(make_pair.get());
        PairReader reader(own);
        pair = steal(build_pair(own, example, bad, good, formatter, reader));
    } else {
        PyObject* call_args[] = {example, bad, good, formatter};
        pair = steal(PyObject_Vectorcall(make_pair.get(), call_args, 4, nullptr));
    }
    return pair ? list_append(pairs, pair.get()) : -1;
}

// sorted(attempts, key=lambda a: a.score.value), with the import-bound sorted.
//
// When that is the interpreter's own sorted(), the keys are read here, in the
// order its key calls would read them, over a snapshot of the list (sorted()
// copies the list first). Exact, non-NaN float keys are then ordered by a stable
// sort of the doubles, which is the order sorted() gives; any other keys go to
// sorted() itself as sorted(range(n), key=keys.__getitem__), so it compares the
// very key objects in its own way without reading an attribute again.
//
// Working storage: sorted() hides its working list from user code while keys are
// read and compared (a score property or a key's __lt__ may walk
// gc.get_referrers and clear or copy every list that holds an attempt, or walk
// gc.get_objects and read every list there is). The snapshot and the keys
// therefore live in C++ storage of owning references (SortSlots: on the stack up
// to kStackSort attempts), never in a list the collector tracks. The keys handed
// to sorted() are a tuple, filled before anything else is allocated and
// untracked before any key is compared: it is immutable, and no walk of the
// collector can find it, so nothing can empty it while sorted() indexes it. The
// result list is made only once the order is known and filled before anything
// else is allocated or called (on 3.11 an allocation of a tracked object may
// start a collection, which runs gc.callbacks): no list that user code can reach
// ever has an empty slot. Only the result list is visible, as sorted()'s own
// result is.
//
// Memory: one 16-byte slot per attempt, holding the attempt and its key while
// the keys are read, and for plain floats the key's double and the attempt's
// position while they are ordered; with the result list that is 24 bytes per
// attempt at the peak, what sorted() itself needs for a list that is not already
// in order (its copy, its keys and its merge space).
//
// Interpreter lock: the snapshot is taken in one stretch without user code, so
// it is the list as it was at one instant only because no other thread runs in
// between; a free-threaded build needs the list's own lock around that copy (as
// list(attempts) takes it). The result list and the key tuple are complete
// before any other code can reach them only because no other thread can walk
// the collector meanwhile; free-threaded, another thread's gc.get_objects() may
// find the result list as soon as it is made, so it must be filled before it is
// tracked.

// Up to this many attempts are ordered without heap storage.
constexpr Py_ssize_t kStackSort = 16;

class SortSlots {
  public:
    union Slot {
        struct {
            PyObject* item; // owned
            PyObject* key;  // owned; null until read (or once handed to the key tuple)
        } refs;
        struct {
            double value;
            Py_ssize_t index;
        } order;
        PyObject* placed; // borrowed from the result list, while it is permuted
    };
    static_assert(sizeof(Slot) == 2 * sizeof(void*));

    SortSlots() = default;
    SortSlots(const SortSlots&) = delete;
    SortSlots& operator=(const SortSlots&) = delete;
    ~SortSlots() {
        if (owns_refs_) {
            for (Py_ssize_t i = 0; i < n_; ++i) {
                Py_XDECREF(slots_[i].refs.item);
                Py_XDECREF(slots_[i].refs.key);
            }
        }
        if (slots_ != stack_) {
            PyMem_Free(slots_);
        }
    }

    // Room for n attempts, every reference empty; false with MemoryError set.
    bool allocate(Py_ssize_t n) {
        if (n > kStackSort) {
            void* heap = static_cast<size_t>(n) > PY_SSIZE_T_MAX / sizeof(Slot)
                             ? nullptr
                             : PyMem_Calloc(static_cast<size_t>(n), sizeof(Slot));
            if (heap == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            slots_ = static_cast<Slot*>(heap);
        } else {
            for (Slot& s : stack_) {
                s.refs = {nullptr, nullptr};
            }
        }
        n_ = n;
        owns_refs_ = true;
        return true;
    }

    Slot& operator[](Py_ssize_t i) { return slots_[i]; }
    Slot* begin() { return slots_; }
    Slot* end() { return slots_ + n_; }

    // Hands each attempt, in snapshot order, to the empty slots of `result` and
    // turns each slot into (key as a double, position), releasing the keys: they
    // are exact floats, whose release runs no code.
    void place_and_rank(PyObject* result) {
        for (Py_ssize_t i = 0; i < n_; ++i) {
            PyObject* key = slots_[i].refs.key;
            PyList_SET_ITEM(result, i, slots_[i].refs.item);
            slots_[i].order = {PyFloat_AS_DOUBLE(key), i};
            Py_DECREF(key);
        }
        owns_refs_ = false;
    }

  private:
    Slot stack_[kStackSort];
    Slot* slots_ = stack_;
    Py_ssize_t n_ = 0;
    bool owns_refs_ = false;
};

// The attempts in the order sorted() gives on the key objects (not all plain
// floats), as a new list.
Ref order_by_key_objects(SortSlots& slots, Py_ssize_t n) {
    Ref key_tuple = steal(PyTuple_New(n));
    if (!key_tuple) {
        return {};
    }
    // Filled before anything else is allocated: a collection that starts later
    // finds it complete.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(key_tuple.get(), i, std::exchange(slots[i].refs.key, nullptr));
    }
    // Out of the collector's reach: the tuple lives only for this sort and no
    // cycle runs through it that the collector would have to break.
    if (PyObject_GC_IsTracked(key_tuple.get())) {
        PyObject_GC_UnTrack(key_tuple.get());
    }
    // range(n) as a list: its ints are not tracked by the collector, so making
    // them starts no collection while the list is being filled.
    Ref indices = steal(PyList_New(n));
    if (!indices) {
        return {};
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* index = PyLong_FromSsize_t(i);
        if (index == nullptr) {
            return {};
        }
        PyList_SET_ITEM(indices.get(), i, index);
    }
    Ref lookup = attr(key_tuple.get(), S::getitem);
    if (!lookup) {
        return {};
    }
    PyObject* sort_args[] = {indices.get(), lookup.get()};
    Ref sorted_indices = steal(PyObject_Vectorcall(builtin_sorted, sort_args, 1, key_kwnames));
    if (!sorted_indices) {
        return {};
    }
    indices = Ref();
    // sorted() returned a new list of the same n ints, which no user code has seen:
    // each position comes out exactly once.
    Ref result = steal(PyList_New(n));
    if (!result) {
        return {};
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t at = PyLong_AsSsize_t(PyList_GET_ITEM(sorted_indices.get(), i));
        PyList_SET_ITEM(result.get(), i, Py_NewRef(slots[at].refs.item));
    }
    return result;
}

Ref sort_by_score(Function* self, PyObject* attempts, AttrCache* caches) {
    if (!sorted_is_builtin) {
        Ref key = make_function(score_key_def, self->globals, self->builtins);
        if (!key) {
            return {};
        }
        PyObject* sort_args[] = {attempts, key.get()};
        return steal(PyObject_Vectorcall(builtin_sorted, sort_args, 1, key_kwnames));
    }
    const Py_ssize_t n = PyList_GET_SIZE(attempts);
    SortSlots slots;
    if (!slots.allocate(n)) {
        return {};
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        slots[i].refs.item = Py_NewRef(PyList_GET_ITEM(attempts, i));
    }
    bool plain = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = score_value(slots[i].refs.item, caches[0], caches[1]).release();
        if (key == nullptr) {
            return {};
        }
        slots[i].refs.key = key;
        plain = plain && PyFloat_CheckExact(key) && !std::isnan(PyFloat_AS_DOUBLE(key));
    }
    if (!plain) {
        return order_by_key_objects(slots, n);
    }
    // From here on nothing runs user code or allocates but the result list itself.
    Ref result = steal(PyList_New(n));
    if (!result) {
        return {};
    }
    slots.place_and_rank(result.get());
    if (n <= kStackSort) {
        // A stable insertion sort of the doubles: a later key moves only past
        // greater ones, so equal keys keep their order.
        for (Py_ssize_t i = 1; i < n; ++i) {
            const SortSlots::Slot s = slots[i];
            Py_ssize_t j = i;
            while (j > 0 && slots[j - 1].order.value > s.order.value) {
                slots[j] = slots[j - 1];
                --j;
            }
            slots[j] = s;
        }
    } else {
        // Ties broken by position make any sort a stable one.
        auto before = [](const SortSlots::Slot& a, const SortSlots::Slot& b) {
            return a.order.value < b.order.value ||
                   (!(b.order.value < a.order.value) && a.order.index < b.order.index);
        };
        std::sort(slots.begin(), slots.end(), before);
    }
    // Each position comes out exactly once: the list is permuted in place.
    for (SortSlots::Slot& s : slots) {
        s.placed = PyList_GET_ITEM(result.get(), s.order.index);
    }
    Py_ssize_t i = 0;
    for (SortSlots::Slot& s : slots) {
        PyList_SET_ITEM(result.get(), i++, s.placed);
    }
    return result;
}

[[gnu::noinline]] PyObject* mine_tiered_pairs_work(Function* self, const Bound& args) {
    PyObject* example = args.obj[0];
    PyObject* attempts = args.obj[1];
    PyObject* formatter = args.obj[2];
    const double min_improvement = args.num[3];

    AttrCache* caches = self->cache; // [0]: score, [1]: value
    Ref sorted_attempts = sort_by_score(self, attempts, caches);
    if (!sorted_attempts) {
        return nullptr;
    }
    Ref pairs = steal(PyList_New(0));
    if (!pairs) {
        return nullptr;
    }
    Ref worst = item_at(sorted_attempts.get(), 0);
    if (!worst) {
        return nullptr;
    }
    Ref best = item_at(sorted_attempts.get(), -1);
    if (!best) {
        return nullptr;
    }
    Ref threshold;
    int qualifies = improves(best.get(), worst.get(), min_improvement, threshold, caches);
    if (qualifies < 0) {
        return nullptr;
    }
    if (qualifies && add_pair(self, pairs.get(), example, worst.get(), best.get(), formatter) < 0) {
        return nullptr;
    }
    // len(sorted_attempts) is read where the source reads it: for the `< 3` test
    // and again for the loop bound. For an exact list nothing runs in between, so
    // one read serves both; any other result of an import-bound sorted() has its
    // __len__ called twice.
    const bool exact = PyList_CheckExact(sorted_attempts.get());
    Py_ssize_t n =
        exact ? PyList_GET_SIZE(sorted_attempts.get()) : PyObject_Size(sorted_attempts.get());
    if (n < 0) {
        return nullptr;
    }
    if (n < 3) {
        return pairs.release();
    }
    if (!exact && (n = PyObject_Size(sorted_attempts.get())) < 0) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n - 1; ++i) {
        Ref bad = item_at(sorted_attempts.get(), i);
        if (!bad) {
            return nullptr;
        }
        Ref good = item_at(sorted_attempts.get(), i + 1);
        if (!good) {
            return nullptr;
        }
        qualifies = improves(good.get(), bad.get(), min_improvement, threshold, caches);
        if (qualifies < 0) {
            return nullptr;
        }
        if (!qualifies || (bad.get() == worst.get() && good.get() == best.get())) {
            continue;
        }
        if (add_pair(self, pairs.get(), example, bad.get(), good.get(), formatter) < 0) {
            return nullptr;
        }
    }
    return pairs.release();
}

// The head that the binder inlines: with fewer than two attempts the result is a
// new empty list before any score is read, exactly what the full body returns.
inline PyObject* mine_tiered_pairs(Function* self, const Bound& args) {
    if (PyList_GET_SIZE(args.obj[1]) < 2) {
        return PyList_New(0);
    }
    return mine_tiered_pairs_work(self, args);
}

constexpr Param kMineParams[] = {
    {"example", "dict", Kind::ExactDict},
    {"attempts", "list[Attempt]", Kind::ExactList},
    {"formatter", "ExampleFormatter"},
    {"min_improvement", "float", Kind::Float, true, 0.02},
};
FunctionDef mine_tiered_pairs_def = {
    "mine_tiered_pairs",
    nullptr,
    "Extract tiered contrastive pairs from 3+ attempts.\n"
    "\n"
    "    Instead of only worst->best, also extract low->medium and medium->high\n"
    "    transitions for more nuanced rules about incremental improvement.\n"
    "\n"
    "    Args:\n"
    "        example: The input example dict.\n"
    "        attempts: All attempts for this example.\n"
    "        formatter: Formats example context.\n"
    "        min_improvement: Minimum score delta to count as a pair.\n"
    "\n"
    "    Returns:\n"
    "        List of ContrastiveExample pairs (may include multiple per example).\n"
    "    ",
    kMineParams,
    4,
    "list[ContrastiveExample]",
    mine_tiered_pairs,
    bind<kMineParams, mine_tiered_pairs>,
};

// ---------------------------------------------------------------------------
// _make_pair

// The text of `attempt.prediction`, cut to its first 500 characters, or "" when
// the prediction is false. A true prediction is read a second time for the text.
Ref output_text(PyObject* attempt, PairReader& reader) {
    Ref prediction = reader.read(attempt, S::prediction, PairReader::Prediction);
    if (!prediction) {
        return {};
    }
    const int present = truth(prediction.get());
    if (present <= 0) {
        return present < 0 ? Ref() : borrow(empty_str);
    }
    prediction = reader.read(attempt, S::prediction, PairReader::Prediction);
    if (!prediction) {
        return {};
    }
    Ref text = PyUnicode_CheckExact(prediction.get()) ? std::move(prediction)
                                                      : steal(PyObject_Str(prediction.get()));
    if (!text) {
        return {};
    }
    // str() may return a str subclass: [:500] is then its own __getitem__ with a
    // slice. Slicing an exact str is PyUnicode_Substring, which runs no code.
    if (PyUnicode_CheckExact(text.get())) {
        return steal(PyUnicode_Substring(text.get(), 0, kOutputLimit));
    }
    Ref limit = steal(PyLong_FromSsize_t(kOutputLimit));
    Ref cut = limit ? steal(PySlice_New(nullptr, limit.get(), nullptr)) : Ref();
    return cut ? steal(PyObject_GetItem(text.get(), cut.get())) : Ref();
}

// `attempt.reasoning` when it is true, otherwise "".
Ref reasoning_of(PyObject* attempt, PairReader& reader) {
    Ref reasoning = reader.read(attempt, S::reasoning, PairReader::Reasoning);
    if (!reasoning) {
        return {};
    }
    const int present = truth(reasoning.get());
    if (present < 0) {
        return {};
    }
    return present ? std::move(reasoning) : borrow(empty_str);
}

// attempt.score.<field>, the score read anew.
Ref score_field(PyObject* attempt, PyObject* field, PairReader::Site site, PairReader& reader) {
    Ref score = reader.read(attempt, S::score, PairReader::Score);
    return score ? reader.read(score.get(), field, site) : Ref();
}

// ContrastiveExample(**fields), for a record type called the way type.__call__
// would run it: object.__new__ followed by the class's own Python __init__.
//
// The shortcut is taken only when that is provably all the call does: the
// metaclass is exactly `type` (so no metaclass __call__), tp_new is
// object.__new__ and the class is not abstract (so object.__new__ would neither
// refuse the keywords nor raise), tp_init is the generic slot that calls a
// Python __init__, and the allocation alone lays out the object as
// object.__new__ leaves it (before 3.13 object.__new__ also sets up an instance
// dict, so only classes without one qualify there). It then allocates as
// object.__new__ does, looks __init__ up on the type as the slot does and calls
// it with the very keyword names, insisting on a None return with the
// interpreter's message. Anything else takes the normal call.
//
// Interpreter lock: the type's slots are checked, the object allocated and
// __init__ looked up (a borrowed result, then held) with no other thread able to
// change the class in between; free-threaded, the lookup needs a new reference
// from the start (as the generic slot takes one) and the checks the type's lock.
bool constructs_directly(PyObject* callable) {
    if (!Py_IS_TYPE(callable, &PyType_Type)) {
        return false;
    }
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(callable);
    return tp->tp_new == PyBaseObject_Type.tp_new && tp->tp_init == python_init_slot &&
           python_init_slot != nullptr && !(tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
#if PY_VERSION_HEX < 0x030D0000
           && tp->tp_dictoffset == 0
#endif
        ;
}

// Whether calling `init` (a Python function) with `self` and the nine fields by
// position binds every parameter exactly as the keyword call does: its code
// names the nine fields, in keyword order, as the positional parameters right
// after `self`, and none of them is positional-only. A keyword is matched first
// by identity with the code's parameter names, so each field then lands in the
// very slot its keyword would fill; *args stays empty (no more positional
// arguments than named ones), **kwargs gets nothing either way, and defaults and
// keyword-only parameters are filled after binding in both cases. The code is
// read anew at each call (a __code__ assignment takes effect at once); any other
// signature, or names equal but not identical, keeps the keyword call.
//
// The first parameter must not be one that a keyword can reach: keyword matching
// tries the parameters from the first one after the positional-only ones, by
// identity first, so a code whose first name is the very str of a field
// (code.replace allows that) sends that keyword to `self`'s slot, and the keyword
// call raises "got multiple values for argument". Such a code keeps the keyword
// call. A first name equal to a field but not identical is never matched: the
// identity pass finds the field's own parameter first.
bool binds_fields_by_position(PyObject* init) {
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(init));
    if (code->co_argcount < 10 || code->co_posonlyargcount > 1) {
        return false;
    }
    PyObject* names = code->co_localsplusnames; // the parameters come first, in order
    PyObject* first = code->co_posonlyargcount == 0 ? PyTuple_GET_ITEM(names, 0) : nullptr;
    for (Py_ssize_t i = 0; i < 9; ++i) {
        PyObject* field = PyTuple_GET_ITEM(pair_kwnames, i);
        if (PyTuple_GET_ITEM(names, i + 1) != field || first == field) {
            return false;
        }
    }
    return true;
}

// What the generic __init__ slot does for `obj`, with the keywords as a vector.
// values[-1] is free for use (PY_VECTORCALL_ARGUMENTS_OFFSET): `obj` goes there.
int init_record(PyObject* obj, PyObject** values) {
    PyObject* init = _PyType_Lookup(Py_TYPE(obj), S::init); // borrowed, never raises
    if (init != nullptr && Py_IS_TYPE(init, &PyFunction_Type)) {
        Ref hold = borrow(init);
        values[-1] = obj;
        Ref result = steal(binds_fields_by_position(init)
                               ? PyObject_Vectorcall(init, values - 1, 10, nullptr)
                               : PyObject_Vectorcall(init, values - 1, 1, pair_kwnames));
        values[-1] = nullptr;
        if (!result) {
            return -1;
        }
        if (result.get() != Py_None) {
            PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                         Py_TYPE(result.get())->tp_name);
            return -1;
        }
        return 0;
    }
    // The class changed under the allocation: finish as type.__call__ does.
    initproc slot = Py_TYPE(obj)->tp_init;
    if (slot == nullptr) {
        return 0;
    }
    Ref args = steal(PyTuple_New(0));
    Ref kwargs = steal(PyDict_New());
    if (!args || !kwargs) {
        return -1;
    }
    for (int i = 0; i < 9; ++i) {
        if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(pair_kwnames, i), values[i]) < 0) {
            return -1;
        }
    }
    return slot(obj, args.get(), kwargs.get());
}

// dict(**fields) when the record name is bound to `dict` itself: a copy of a
// dict that dict(**fields) built with None values, then each value stored under
// its key. dict is a static type whose call cannot be replaced, and its
// keyword call inserts the keys in order into a new dict; the copy has the same
// keys in the same order, the same table size and kind (sys.getsizeof and later
// growth are those of the built dict, since the copy clones the table), and is
// tracked by the collector exactly when a value needs it (the template holds
// only None, and each store tracks as an insertion does).
PyObject* construct_dict(PyObject* const* values) {
    Ref record = steal(PyDict_Copy(pair_dict));
    if (!record) {
        return nullptr;
    }
    for (int i = 0; i < 9; ++i) {
        if (PyDict_SetItem(record.get(), PyTuple_GET_ITEM(pair_kwnames, i), values[i]) < 0) {
            return nullptr;
        }
    }
    return record.release();
}

// values[0..9) are the nine fields in keyword order; values[-1] is free for use.
PyObject* construct_record(PyObject* record_type, PyObject** values) {
    if (record_type == reinterpret_cast<PyObject*>(&PyDict_Type)) {
        return construct_dict(values);
    }
    if (!constructs_directly(record_type)) {
        return PyObject_Vectorcall(record_type, values, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   pair_kwnames);
    }
    // The normal call enters one recursion level around type.__call__.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(record_type);
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj != nullptr && init_record(obj, values) < 0) {
        Py_CLEAR(obj);
    }
    Py_LeaveRecursiveCall();
    return obj;
}

PyObject* build_pair(Function* self, PyObject* example, PyObject* bad, PyObject* good,
                     PyObject* formatter, PairReader& reader) {
    Ref record_type = global(self, S::ContrastiveExample);
    if (!record_type) {
        return nullptr;
    }
    Ref fields[9];
    if (!(fields[0] = reader.format_context(formatter, example)) ||
        !(fields[1] = output_text(bad, reader)) ||                               // bad_output
        !(fields[2] = score_field(bad, S::value, PairReader::Value, reader)) ||  // bad_score
        !(fields[3] = output_text(good, reader)) ||                              // good_output
        !(fields[4] = score_field(good, S::value, PairReader::Value, reader)) || // good_score
        !(fields[5] =
              score_field(bad, S::error_type, PairReader::ErrorType, reader)) ||      // error_type
        !(fields[6] = score_field(bad, S::feedback, PairReader::Feedback, reader)) || // feedback
        !(fields[7] = reasoning_of(bad, reader)) ||  // bad_reasoning
        !(fields[8] = reasoning_of(good, reader))) { // good_reasoning
        return nullptr;
    }
    PyObject* values[10] = {nullptr}; // [0] free for the callee, then the fields
    for (int i = 0; i < 9; ++i) {
        values[i + 1] = fields[i].get();
    }
    return construct_record(record_type.get(), values + 1);
}

PyObject* make_pair(Function* self, const Bound& args) {
    PairReader reader(self);
    return build_pair(self, args.obj[0], args.obj[1], args.obj[2], args.obj[3], reader);
}

constexpr Param kMakePairParams[] = {
    {"example", "dict", Kind::ExactDict},
    {"bad", "Attempt"},
    {"good", "Attempt"},
    {"formatter", "ExampleFormatter"},
};
FunctionDef make_pair_def = {
    "_make_pair",
    nullptr,
    "Create a ContrastiveExample from a bad/good attempt pair.",
    kMakePairParams,
    4,
    "ContrastiveExample",
    make_pair,
    bind<kMakePairParams, make_pair>,
};

// ---------------------------------------------------------------------------
// group_by_error_type

// Remembers the groups of the last few distinct error types by key identity,
// holding keys and groups by strong references. It serves only while the result
// dict carries the version it had when the memory was last brought up to date
// (dict_version in ref.h) and every key of the dict was then an exact str:
// unchanged, the dict still maps each remembered key to the remembered list, and
// a lookup of a key it holds runs no user code (str equality is pure), so finding
// the group here instead is indistinguishable from asking the dict. Any change
// the loop did not make itself (user code that reached the dict through the
// collector and cleared it, replaced a group, put a non-list under a key, or
// added a key that is not a str) gives it another version, and the memory is
// then dropped for the rest of the call.
//
// Interpreter lock: between the version check and the append to a remembered
// list nothing runs user code and nothing allocates, so no other code of this
// thread can change the dict; with the lock, no other thread can either. A
// free-threaded build must hold the result dict's lock from the check through
// the append (another thread can reach the dict and the lists through the
// collector), and read the item of `demonstrations` with a new reference.
class RecentGroups {
  public:
    explicit RecentGroups(PyObject* dict) : version_(dict_version(dict)) {}

    // Whether the memory may answer for `dict`, as it is now.
    bool valid(PyObject* dict) const {
        return kDictVersions && usable_ && dict_version(dict) == version_;
    }
    // Borrowed from the memory's own reference; only after valid().
    PyObject* find(PyObject* key) const {
        for (int i = 0; i < count_; ++i) {
            if (keys_[i].get() == key) {
                return groups_[i].get();
            }
        }
        return nullptr;
    }
    // After the loop's own setdefault(key, group) on a dict the memory was valid for
    // just before: only that call changed the dict, and it ran no user code when
    // `key` is an exact str. `inserted`: the group is the new list it stored.
    void update(PyObject* dict, PyObject* key, PyObject* group, bool inserted) {
        if (!PyUnicode_CheckExact(key)) {
            usable_ = false;
            return;
        }
        if (inserted && count_ < kSize) {
            keys_[count_] = borrow(key);
            groups_[count_++] = borrow(group);
        }
        version_ = dict_version(dict);
    }
    // Stops serving. The references are dropped when the call ends.
    void abandon() { usable_ = false; }

  private:
    static constexpr int kSize = 16;
    Ref keys_[kSize];
    Ref groups_[kSize];
    int count_ = 0;
    bool usable_ = true;
    uint64_t version_;
};

// group.append(demo): the store of list_append for an exact list, otherwise the
// method call the source makes, with the interpreter's own errors.
int append_to_group(PyObject* group, PyObject* demo) {
    if (PyList_CheckExact(group)) {
        return list_append(group, demo);
    }
    PyObject* args[] = {group, demo};
    Ref done = steal(PyObject_VectorcallMethod(S::append, args, 2, nullptr));
    return done ? 0 : -1;
}

// groups.setdefault(demo.error_type, []).append(demo) for one demonstration, the
// general way, keeping `recent` up to date. Every reference it takes is released
// before it returns, so whatever user code that release runs has run by then.
int group_one(PyObject* groups, PyObject* item, AttrCache& error_type_cache, RecentGroups& recent,
              Ref& spare) {
    Ref demo = borrow(item);
    Ref error_type = steal(error_type_cache.get(demo.get(), S::error_type));
    if (!error_type) {
        return -1;
    }
    // The spare list is made before the memory's validity is checked: on 3.11 the
    // allocation may start a collection, and gc.callbacks run user code that may
    // change the dict. Between the check and the setdefault whose change the
    // memory takes for its own, nothing allocates or runs user code.
    if (!spare && !(spare = steal(PyList_New(0)))) {
        return -1;
    }
    // The read may have run user code; the version says whether it changed the dict.
    const bool valid = recent.valid(groups);
    if (!valid) {
        recent.abandon();
    }
    Ref group = valid ? borrow(recent.find(error_type.get())) : Ref();
    if (!group) {
        // Held: the append below may be a method call that runs user code.
        group = borrow(PyDict_SetDefault(groups, error_type.get(), spare.get()));
        if (!group) {
            return -1;
        }
        const bool inserted = group.get() == spare.get();
        if (inserted) {
            spare = Ref();
        }
        if (valid) {
            recent.update(groups, error_type.get(), group.get(), inserted);
        }
    }
    return append_to_group(group.get(), demo.get());
}

[[gnu::noinline]] PyObject* group_by_error_type_work(Function* self, const Bound& args) {
    PyObject* demonstrations = args.obj[0];

    Ref groups = steal(PyDict_New());
    if (!groups) {
        return nullptr;
    }
    Ref spare; // the empty list that setdefault may insert
    RecentGroups recent(groups.get());
    AttrCache& error_type_cache = self->cache[0];
    // Whether the memory may answer, checked anew after every general step (once
    // the references it took are released, which may run a finalizer). The fast
    // path runs no user code, so a run of fast steps needs no other check.
    bool serving = recent.valid(groups.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(demonstrations); ++i) {
        // The common case runs no user code: a slot read and a remembered group of an
        // unchanged dict. The item is appended while the list still holds it.
        PyObject* item = PyList_GET_ITEM(demonstrations, i);
        PyObject* known = error_type_cache.peek_slot(item);
        PyObject* known_group = known && serving ? recent.find(known) : nullptr;
        if (known_group != nullptr) {
            if (list_append(known_group, item) < 0) {
                return nullptr;
            }
            continue;
        }
        if (group_one(groups.get(), item, error_type_cache, recent, spare) < 0) {
            return nullptr;
        }
        serving = recent.valid(groups.get());
    }
    return groups.release();
}

// The inlined head: no demonstrations give a new empty dict, as the loop would.
inline PyObject* group_by_error_type(Function* self, const Bound& args) {
    if (PyList_GET_SIZE(args.obj[0]) == 0) {
        return PyDict_New();
    }
    return group_by_error_type_work(self, args);
}

constexpr Param kGroupParams[] = {
    {"demonstrations", "list[ContrastiveExample]", Kind::ExactList},
};
FunctionDef group_by_error_type_def = {
    "group_by_error_type",
    nullptr,
    "Group contrastive demonstrations by error_type.\n"
    "\n"
    "    Returns a dict mapping error_type -> list of demos.\n"
    "    Demos with empty error_type go into the \"\" group.\n"
    "    ",
    kGroupParams,
    1,
    "dict[str, list[ContrastiveExample]]",
    group_by_error_type,
    bind<kGroupParams, group_by_error_type>,
};

// ---------------------------------------------------------------------------
// select_failure_focused_examples

PyObject* negated_priority_key(Function*, const Bound& args) {
    PyObject* entry = args.obj[0];
    Ref first;
    if (PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) > 0) {
        first = borrow(PyTuple_GET_ITEM(entry, 0));
    } else {
        Ref zero = steal(PyLong_FromLong(0));
        if (!zero || !(first = steal(PyObject_GetItem(entry, zero.get())))) {
            return nullptr;
        }
    }
    return PyNumber_Negative(first.get());
}

const Param kPriorityKeyParams[] = {{"x", nullptr}};
FunctionDef priority_key_def = {
    "<lambda>",
    "select_failure_focused_examples.<locals>.<lambda>",
    nullptr,
    kPriorityKeyParams,
    1,
    nullptr,
    negated_priority_key,
};

// A number that is either an exact float held as a double or any other object.
struct Number {
    Ref obj; // empty while the value is only a double
    double value = 0.0;
    bool is_double = false;

    static Number of(Ref o) {
        Number n;
        if (o && PyFloat_CheckExact(o.get())) {
            n.value = PyFloat_AS_DOUBLE(o.get());
            n.is_double = true;
        }
        n.obj = std::move(o);
        return n;
    }
    static Number of(double d) {
        Number n;
        n.value = d;
        n.is_double = true;
        return n;
    }
    // The object form, made on demand.
    PyObject* object() {
        if (!obj) {
            obj = steal(PyFloat_FromDouble(value));
        }
        return obj.get();
    }
};

struct Scored {
    Number priority;
    Ref example;
};

// max(scores) - min(scores) for two or more scores. With the interpreter's own
// max and min and only exact floats, the same first-maximum / first-minimum scan
// runs on doubles; otherwise the import-bound max and min are called.
Number score_spread(Buffer<Ref>& scores) {
    bool all_floats = scan_extrema_in_c;
    for (size_t i = 0; all_floats && i < scores.size(); ++i) {
        all_floats = PyFloat_CheckExact(scores[i].get());
    }
    if (all_floats) {
        double high = PyFloat_AS_DOUBLE(scores[0].get());
        double low = high;
        for (size_t i = 1; i < scores.size(); ++i) {
            const double v = PyFloat_AS_DOUBLE(scores[i].get());
            if (v > high) {
                high = v;
            }
            if (v < low) {
                low = v;
            }
        }
        return Number::of(high - low);
    }
    Ref list = steal(PyList_New(static_cast<Py_ssize_t>(scores.size())));
    if (!list) {
        return {};
    }
    for (size_t i = 0; i < scores.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(scores[i].get()));
    }
    Ref high = call1(builtin_max, list.get());
    if (!high) {
        return {};
    }
    Ref low = call1(builtin_min, list.get());
    if (!low) {
        return {};
    }
    return Number::of(steal(PyNumber_Subtract(high.get(), low.get())));
}

// Appends `attempt.score.value` for each attempt, iterating `attempts` once.
int collect_scores(PyObject* attempts, Buffer<Ref>& scores, AttrCache* caches) {
    auto add = [&](PyObject* attempt) {
        Ref value = score_value(attempt, caches[0], caches[1]);
        if (!value) {
            return -1;
        }
        return scores.push_back(std::move(value)) ? 0 : -1;
    };
    if (PyList_CheckExact(attempts)) {
        // The list's own iterator stops at its current end, which a property may move.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attempts); ++i) {
            if (add(Ref(borrow(PyList_GET_ITEM(attempts, i))).get()) < 0) {
                return -1;
            }
        }
        return 0;
    }
    Ref it = steal(PyObject_GetIter(attempts));
    if (!it) {
        return -1;
    }
    while (Ref attempt = steal(PyIter_Next(it.get()))) {
        if (add(attempt.get()) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The priority of one solve result with attempts: 0.0 when mastered, otherwise
// (1.0 - best_score) + variance. Returns false with an exception set on error.
bool rank(PyObject* best_score, Number variance, Number& priority) {
    if (PyFloat_CheckExact(best_score) && variance.is_double) {
        const double best = PyFloat_AS_DOUBLE(best_score);
        const bool mastered = best >= 0.9 && variance.value < 0.1;
        priority = Number::of(mastered ? 0.0 : (1.0 - best) + variance.value);
        return true;
    }
    // is_mastered = best_score >= 0.9 and variance < 0.1; then `if is_mastered:`
    Ref limit = steal(PyFloat_FromDouble(0.9));
    if (!limit) {
        return false;
    }
    Ref mastered = steal(PyObject_RichCompare(best_score, limit.get(), Py_GE));
    if (!mastered) {
        return false;
    }
    int t = truth(mastered.get());
    if (t < 0) {
        return false;
    }
    if (t) {
        Ref spread_limit = steal(PyFloat_FromDouble(0.1));
        if (!spread_limit || !variance.object()) {
            return false;
        }
        mastered = steal(PyObject_RichCompare(variance.object(), spread_limit.get(), Py_LT));
        if (!mastered) {
            return false;
        }
    }
    if ((t = truth(mastered.get())) < 0) {
        return false;
    }
    if (t) {
        priority = Number::of(0.0);
        return true;
    }
    Ref one = steal(PyFloat_FromDouble(1.0));
    if (!one) {
        return false;
    }
    Ref shortfall = steal(PyNumber_Subtract(one.get(), best_score));
    if (!shortfall || !variance.object()) {
        return false;
    }
    Ref sum = steal(PyNumber_Add(shortfall.get(), variance.object()));
    if (!sum) {
        return false;
    }
    priority = Number::of(std::move(sum));
    return true;
}

// `a, b = item` as the interpreter's own unpacking does it (a comprehension's
// target), with its messages: an exact tuple or list of two directly, anything
// else by iteration.
int unpack_pair(PyObject* item, Ref* out) {
    if ((PyTuple_CheckExact(item) || PyList_CheckExact(item)) && Py_SIZE(item) == 2) {
        PyObject** items =
            PyTuple_CheckExact(item) ? &PyTuple_GET_ITEM(item, 0) : &PyList_GET_ITEM(item, 0);
        out[0] = borrow(items[0]);
        out[1] = borrow(items[1]);
        return 0;
    }
    if (Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(item)->tp_name);
        return -1;
    }
    Ref it = steal(PyObject_GetIter(item));
    if (!it) {
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        out[i] = steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            }
            return -1;
        }
    }
    Ref extra = steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// [example for _, example in entries], the examples taken from C++ storage.
PyObject* list_of(const Buffer<Ref>& examples) {
    Ref result = steal(PyList_New(static_cast<Py_ssize_t>(examples.size())));
    if (!result) {
        return nullptr;
    }
    for (size_t i = 0; i < examples.size(); ++i) {
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), Py_NewRef(examples[i].get()));
    }
    return result.release();
}

// Orders `scored` by descending priority, stably, and returns the examples of
// the entries whose priority is above 0.0 when there are at least min_count of
// them, otherwise those of the first min_count entries.
//
// With only exact, non-NaN float priorities the order is that of list.sort on
// the negated priorities, so a stable sort of the doubles gives the same result;
// from the sort on, nothing runs user code, and the examples are read from
// `scored`, which holds them.
//
// Otherwise the source's steps run on a list of (priority, example) tuples, as
// visible to user code as the source's `scored` is: list.sort, then
//     non_mastered = [(p, e) for p, e in scored if p > 0.0]
//     return [e for _, e in non_mastered] if len(non_mastered) >= min_count
//            else [e for _, e in scored[:min_count]]
// Each `p > 0.0` may run user code that changes that list, so every step re-reads
// its current size and holds the entry it unpacks by a strong reference, as the
// comprehension's iterator does; non_mastered is C++ storage of owning references.
// The list of tuples is made once every tuple exists, and filled before anything
// else is allocated, so that no collection (gc.callbacks on 3.11) finds a slot of
// it empty.
PyObject* choose(Function* self, Buffer<Scored>& scored, Py_ssize_t min_count) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(scored.size());
    bool plain = true;
    for (Scored& s : scored) {
        plain = plain && s.priority.is_double && !std::isnan(s.priority.value);
    }
    if (plain) {
        // (negated priority, position): ties broken by position make any sort a
        // stable one.
        Buffer<std::pair<double, Py_ssize_t>> order;
        if (!order.resize(scored.size())) {
            return nullptr;
        }
        Py_ssize_t non_mastered = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            order[i] = {-scored[i].priority.value, i};
            non_mastered += scored[i].priority.value > 0.0;
        }
        std::sort(order.begin(), order.end());
        const bool all_failing = non_mastered >= min_count;
        const Py_ssize_t size = all_failing ? non_mastered : std::min(min_count, n);
        Ref result = steal(PyList_New(size));
        if (!result) {
            return nullptr;
        }
        Py_ssize_t filled = 0;
        for (Py_ssize_t i = 0; i < n && filled < size; ++i) {
            const Scored& s = scored[order[i].second];
            if (!all_failing || s.priority.value > 0.0) {
                PyList_SET_ITEM(result.get(), filled++, Py_NewRef(s.example.get()));
            }
        }
        return result.release();
    }

    Buffer<Ref> entries;
    if (!entries.reserve(scored.size())) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* priority = scored[i].priority.object();
        if (priority == nullptr) {
            return nullptr;
        }
        Ref entry = steal(PyTuple_Pack(2, priority, scored[i].example.get()));
        if (!entry || !entries.push_back(std::move(entry))) {
            return nullptr;
        }
    }
    Ref sorted_list = steal(PyList_New(n));
    if (!sorted_list) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(sorted_list.get(), i, entries[i].release());
    }
    entries.release();
    Ref key = make_function(priority_key_def, self->globals, self->builtins);
    if (!key) {
        return nullptr;
    }
    PyObject* sort_args[] = {sorted_list.get(), key.get()};
    Ref done = steal(PyObject_VectorcallMethod(S::sort, sort_args, 1, key_kwnames));
    if (!done) {
        return nullptr;
    }
    Ref zero = steal(PyFloat_FromDouble(0.0));
    if (!zero) {
        return nullptr;
    }
    Buffer<Ref> non_mastered;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted_list.get()); ++i) {
        Ref entry = borrow(PyList_GET_ITEM(sorted_list.get(), i));
        Ref parts[2]; // priority, example
        if (unpack_pair(entry.get(), parts) < 0) {
            return nullptr;
        }
        Ref verdict = steal(PyObject_RichCompare(parts[0].get(), zero.get(), Py_GT));
        const int t = verdict ? truth(verdict.get()) : -1;
        if (t < 0) {
            return nullptr;
        }
        if (t && !non_mastered.push_back(std::move(parts[1]))) {
            return nullptr;
        }
    }
    if (static_cast<Py_ssize_t>(non_mastered.size()) >= min_count) {
        return list_of(non_mastered);
    }
    Ref head = steal(PyList_GetSlice(sorted_list.get(), 0, min_count));
    if (!head) {
        return nullptr;
    }
    Buffer<Ref> examples;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(head.get()); ++i) {
        Ref entry = borrow(PyList_GET_ITEM(head.get(), i));
        Ref parts[2];
        if (unpack_pair(entry.get(), parts) < 0) {
            return nullptr;
        }
        if (!examples.push_back(std::move(parts[1]))) {
            return nullptr;
        }
    }
    return list_of(examples);
}

[[gnu::noinline]] PyObject* select_failure_focused_examples_work(Function* self,
                                                                 const Bound& args) {
    PyObject* results = args.obj[0];
    const double floor_fraction = args.num[1];

    // min_count = max(int(len(results) * floor_fraction), 1)
    const double product = static_cast<double>(PyList_GET_SIZE(results)) * floor_fraction;
    if (!std::isfinite(product)) {
        Py_XDECREF(PyLong_FromDouble(product)); // raises the interpreter's own error
        return nullptr;
    }
    const double whole = std::trunc(product);
    const Py_ssize_t min_count =
        whole <= 1.0 ? 1 : (whole >= 9.0e18 ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(whole));

    Buffer<Scored> scored;
    Buffer<Ref> scores;
    if (!scored.reserve(static_cast<size_t>(PyList_GET_SIZE(results)))) {
        return nullptr;
    }
    AttrCache* caches = self->cache; // [0]: score, [1]: value
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); ++i) {
        Ref result = borrow(PyList_GET_ITEM(results, i));
        Ref parts[3]; // example, attempts, best_score
        if (unpack(result.get(), 3, parts) < 0) {
            return nullptr;
        }
        const int has_attempts = truth(parts[1].get());
        if (has_attempts < 0) {
            return nullptr;
        }
        Scored entry;
        entry.example = std::move(parts[0]);
        if (!has_attempts) {
            entry.priority = Number::of(1.0);
            if (!scored.push_back(std::move(entry))) {
                return nullptr;
            }
            continue;
        }
        scores.clear();
        if (collect_scores(parts[1].get(), scores, caches) < 0) {
            return nullptr;
        }
        Number variance = scores.size() > 1 ? score_spread(scores) : Number::of(0.0);
        if (!variance.is_double && !variance.obj) {
            return nullptr;
        }
        if (!rank(parts[2].get(), std::move(variance), entry.priority)) {
            return nullptr;
        }
        if (!scored.push_back(std::move(entry))) {
            return nullptr;
        }
    }
    return choose(self, scored, min_count);
}

// The inlined head: no results and a finite floor_fraction (so that the floor,
// 0 * floor_fraction, raises nothing) give a new empty list, as the body does.
inline PyObject* select_failure_focused_examples(Function* self, const Bound& args) {
    if (PyList_GET_SIZE(args.obj[0]) == 0 && std::isfinite(args.num[1])) {
        return PyList_New(0);
    }
    return select_failure_focused_examples_work(self, args);
}

constexpr Param kSelectParams[] = {
    {"results", "list[tuple[dict, list[Attempt], float]]", Kind::ExactList},
    {"floor_fraction", "float", Kind::Float, true, 0.3},
};
FunctionDef select_failure_focused_examples_def = {
    "select_failure_focused_examples",
    nullptr,
    "Select training examples that are high-variability or consistently failing.\n"
    "\n"
    "    After iteration 1, skip mastered examples and focus on hard ones.\n"
    "    Never reduce below floor_fraction of the original training set.\n"
    "\n"
    "    Args:\n"
    "        results: Solve results from the previous iteration.\n"
    "        floor_fraction: Minimum fraction of training set to retain.\n"
    "\n"
    "    Returns:\n"
    "        Filtered list of example dicts to use in the next iteration.\n"
    "    ",
    kSelectParams,
    2,
    "list[dict]",
    select_failure_focused_examples,
    bind<kSelectParams, select_failure_focused_examples>,
};

// ---------------------------------------------------------------------------
// Module body

// A built-in looked up once, at import.
int bind_builtin(const char* name, PyObject** slot) {
    Ref key = steal(PyUnicode_InternFromString(name));
    if (!key) {
        return -1;
    }
    Ref value = dict_get(PyEval_GetBuiltins(), key.get());
    if (!value) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
        }
        return -1;
    }
    Py_XSETREF(*slot, value.release());
    return 0;
}

// True for the interpreter's own builtin `name`: a C function of that name bound
// to the builtins module whose namespace the body's built-ins are. A function of
// any other module (even one renamed "builtins", or one whose name cannot be
// read, an error that is cleared here) is not.
bool is_interpreter_builtin(PyObject* fn, const char* name) {
    if (!PyCFunction_Check(fn)) {
        return false;
    }
    PyObject* owner = PyCFunction_GET_SELF(fn);
    if (owner == nullptr || !PyModule_Check(owner) ||
        std::string_view(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name) != name) {
        return false;
    }
    const char* module_name = PyModule_GetName(owner);
    if (module_name == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(module_name) == "builtins" &&
           PyModule_GetDict(owner) == PyEval_GetBuiltins();
}

int mining_body(PyObject* module) {
    if (intern_names(kNames) < 0) {
        return -1;
    }
    if (prepare_all({&mine_tiered_pairs_def, &make_pair_def, &group_by_error_type_def,
                     &select_failure_focused_examples_def, &score_key_def, &priority_key_def},
                    kSource) < 0) {
        return -1;
    }
    Py_XSETREF(key_kwnames, PyTuple_Pack(1, S::key));
    Py_XSETREF(pair_kwnames, PyTuple_Pack(9, S::context, S::bad_output, S::bad_score,
                                          S::good_output, S::good_score, S::error_type, S::feedback,
                                          S::bad_reasoning, S::good_reasoning));
    Py_XSETREF(empty_str, PyUnicode_FromString(""));
    if (!key_kwnames || !pair_kwnames || !empty_str) {
        return -1;
    }
    PyObject* nones[9] = {Py_None, Py_None, Py_None, Py_None, Py_None,
                          Py_None, Py_None, Py_None, Py_None};
    Py_XSETREF(pair_dict, PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyDict_Type), nones, 0,
                                              pair_kwnames));
    if (!pair_dict) {
        return -1;
    }
    // type() gives any class whose namespace defines __init__ the generic slot.
    Ref probe = steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){sO}",
                                            "probe", &PyBaseObject_Type, "__init__", Py_None));
    if (!probe) {
        return -1;
    }
    python_init_slot = reinterpret_cast<PyTypeObject*>(probe.get())->tp_init;

    if (bind_builtin("sorted", &builtin_sorted) < 0 || bind_builtin("max", &builtin_max) < 0 ||
        bind_builtin("min", &builtin_min) < 0) {
        return -1;
    }
    sorted_is_builtin = is_interpreter_builtin(builtin_sorted, "sorted");
    scan_extrema_in_c =
        is_interpreter_builtin(builtin_max, "max") && is_interpreter_builtin(builtin_min, "min");

    if (import_from(module, "typing", "typing", {S::Optional}, 0) < 0 ||
        import_from(module, "tarvik.optimizers.core.types", "core.types",
                    {S::Attempt, S::ContrastiveExample, S::ExampleFormatter}, 2) < 0) {
        return -1;
    }
    if (add_functions(module, {&mine_tiered_pairs_def, &make_pair_def, &group_by_error_type_def,
                               &select_failure_focused_examples_def}) < 0) {
        return -1;
    }
    Ref test = steal(PyDict_New());
    return test ? PyObject_SetAttr(module, S::test, test.get()) : -1;
}

void forget_statics() {
    forget_names(kNames);
    builtin_sorted = builtin_max = builtin_min = nullptr;
    key_kwnames = pair_kwnames = pair_dict = empty_str = nullptr;
}

ModuleSpec mining_module{
    "mining",
    "Mining helpers for Fendrel improvements.\n"
    "\n"
    "- Tiered contrastive pair extraction (low->mid, mid->high)\n"
    "- Error-type grouping for rule extraction\n",
    mining_body,
    forget_statics,
};

} // namespace

PyMODINIT_FUNC PyInit_mining(void) {
    return init_module(mining_module);
}
