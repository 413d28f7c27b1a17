// The ringspot_tools._native module: its initialisation entry, its
// definition and the score_map, disk_moments, background_plane, centre,
// local_levels, otsu_level, measure_spot and fit_spot calls. Every call is short and holds the interpreter lock from
// start to end.

#include "python/python_abi.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "numpy/image_acceptance.h"
#include "numpy/numpy_api.h"
#include "numpy/output_cells.h"
#include "numpy/sample_acceptance.h"
#include "python/binding.h"
#include "python/conversions.h"
#include "python/error_text.h"
#include "python/failure_barrier.h"
#include "python/internal_failure.h"
#include "python/module_setup.h"
#include "python/pending_error.h"
#include "search/background_plane.h"
#include "search/disk_moments.h"
#include "search/grey_centre.h"
#include "search/local_levels.h"
#include "search/otsu_level.h"
#include "search/score_map.h"
#include "search/spot_fit.h"
#include "search/spot_measure.h"

namespace ringspot {
namespace {

// One constant serves both the module definition and the main-interpreter check, so the name in a
// refusal stays the name the module is created under.
constexpr const char* MODULE_NAME = "ringspot_tools._native";

// The position of a name here is the index at which score_map reads its slot, so reordering the
// list means changing the body, the size of its slots array and the signature text in the method
// record as well.
constexpr std::string_view SCORE_MAP_POSITIONAL[] = {"mask", "radius", "x0", "y0", "out"};
constexpr ArgumentSpec SCORE_MAP_SPEC = required_positional_spec("score_map", SCORE_MAP_POSITIONAL);

// Entries 1 to 5 are read as one run by finite_numbers<5>(..., 1) and then unpacked by position.
// They must stay adjacent and in the order of the structured binding in disk_moments.
constexpr std::string_view DISK_MOMENTS_POSITIONAL[] = {"values", "cx", "cy", "radius", "inner", "offset"};
constexpr ArgumentSpec DISK_MOMENTS_SPEC = required_positional_spec("disk_moments", DISK_MOMENTS_POSITIONAL);

// x to clip (1 to 5) form the run of finite numbers; sample (6) is read as a whole number and
// min_spread (7) as a finite number, each on its own by a literal slot index.
constexpr std::string_view BACKGROUND_PLANE_POSITIONAL[] = {"values", "x",    "y",      "inner",
                                                            "outer",  "clip", "sample", "min_spread"};
constexpr ArgumentSpec BACKGROUND_PLANE_SPEC =
    required_positional_spec("background_plane", BACKGROUND_PLANE_POSITIONAL);

// x to tolerance (1 to 7) form the run of finite numbers. steps stands last, outside the run,
// because it is a whole number with its own range.
constexpr std::string_view CENTRE_POSITIONAL[] = {"values",  "x",       "y",         "radius", "level",
                                                  "slope_x", "slope_y", "tolerance", "steps"};
constexpr ArgumentSpec CENTRE_SPEC = required_positional_spec("centre", CENTRE_POSITIONAL);

constexpr std::string_view LOCAL_LEVELS_POSITIONAL[] = {"values", "radius", "dark", "k", "out"};
constexpr ArgumentSpec LOCAL_LEVELS_SPEC = required_positional_spec("local_levels", LOCAL_LEVELS_POSITIONAL);

// radius at index 5 separates the candidate x, y (3 and 4) from the window bounds (6 to 9). The
// loop that reads these six integers steps over it, so moving a name here breaks that index
// arithmetic.
constexpr std::string_view MEASURE_SPOT_POSITIONAL[] = {"mask", "signal", "level", "x",    "y",   "radius",
                                                        "x_lo", "x_hi",   "y_lo",  "y_hi", "rule"};
constexpr ArgumentSpec MEASURE_SPOT_SPEC = required_positional_spec("measure_spot", MEASURE_SPOT_POSITIONAL);

constexpr std::string_view FIT_SPOT_POSITIONAL[] = {"frame",  "gx",    "gy",   "radius", "search_space",
                                                    "margin", "level", "dark", "rule"};
constexpr ArgumentSpec FIT_SPOT_SPEC = required_positional_spec("fit_spot", FIT_SPOT_POSITIONAL);

constexpr std::string_view OTSU_LEVEL_POSITIONAL[] = {"values", "dark"};
constexpr ArgumentSpec OTSU_LEVEL_SPEC = required_positional_spec("otsu_level", OTSU_LEVEL_POSITIONAL);

// The method records below need the entries' addresses, while the entries are defined at the end,
// after the calls they wrap; hence these declarations.
PyObject* score_map_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* disk_moments_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* background_plane_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* centre_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* local_levels_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* measure_spot_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* otsu_level_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fit_spot_entry(PyObject* self, PyObject* args, PyObject* kwargs);

// The interpreter writes into these records on import: they stay writable.
PyMethodDef score_map_method{
    "score_map",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(score_map_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "score_map(mask, radius, x0, y0, out)\n--\n\n",
};
// With METH_KEYWORDS the interpreter calls the entry with three arguments, although the record's
// field has the two-argument type PyCFunction. The step through void (*)() makes that function
// cast explicit and keeps compilers from warning about mismatched types. In the text, the part
// before "--" is what Python shows as the function's signature, so it has to follow the positional
// list.
PyMethodDef disk_moments_method{
    "disk_moments",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(disk_moments_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "disk_moments(values, cx, cy, radius, inner, offset)\n--\n\n",
};
PyMethodDef background_plane_method{
    "background_plane",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(background_plane_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "background_plane(values, x, y, inner, outer, clip, sample, min_spread)\n--\n\n",
};
PyMethodDef centre_method{
    "centre",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(centre_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "centre(values, x, y, radius, level, slope_x, slope_y, tolerance, steps)\n--\n\n",
};
PyMethodDef local_levels_method{
    "local_levels",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(local_levels_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "local_levels(values, radius, dark, k, out)\n--\n\n",
};

PyMethodDef measure_spot_method{
    "measure_spot",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(measure_spot_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "measure_spot(mask, signal, level, x, y, radius, x_lo, x_hi, y_lo, y_hi, rule)\n--\n\n",
};

PyMethodDef otsu_level_method{
    "otsu_level",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(otsu_level_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "otsu_level(values, dark)\n--\n\n",
};
PyMethodDef fit_spot_method{
    "fit_spot",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_spot_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "fit_spot(frame, gx, gy, radius, search_space, margin, level, dark, rule)\n--\n\n",
};

// The size 0 says that the module keeps no state of its own, and the method table is null because
// get_or_create_module adds the functions one at a time. With such a definition the interpreter
// can run the init function again, for instance after the module was taken out of sys.modules;
// cached_module then hands back the first object.
PyModuleDef module_slot{
    PyModuleDef_HEAD_INIT, MODULE_NAME, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module, created once per process in the main interpreter and kept
// until the process ends, as the ringspot module is.
std::atomic<PyObject*> cached_module{nullptr};

// Runs in a fixed order: refuse other interpreters, return the cached module if there is one, load
// ringspot and share its failure class, then build, fill and publish. The cache is written last,
// so an import that fails at an earlier step leaves it empty and the next import starts afresh.
Outcome<PyRef> get_or_create_module() {
  Status main_only = require_main_interpreter(MODULE_NAME);
  if (!main_only) return main_only.take_error();
  // The cache keeps its own reference; the caller gets a further one. This test comes after the
  // interpreter check, so another interpreter is not handed the main one's module.
  if (PyObject* known = cached_module.load()) return PyRef::borrow(known);
  // ringspot is loaded first, so that the InternalFailure raised here is the
  // class its home module holds.
  PyRef ringspot = import_module("ringspot");
  if (!ringspot) return fetch_error();
  // Done before the module exists, so that its functions cannot be called while the failure class
  // is still unset.
  Status shared = share_internal_failure_class();
  if (!shared) return shared.take_error();

  PyRef module = PyRef::steal(PyModule_Create2(&module_slot, PYTHON_ABI_VERSION));
  if (!module) return fetch_error();
  // If adding one function fails, the partly filled module is dropped with its PyRef and is not
  // cached.
  for (PyMethodDef* method : {&score_map_method, &disk_moments_method, &background_plane_method, &centre_method,
                              &local_levels_method, &measure_spot_method, &fit_spot_method, &otsu_level_method}) {
    Status added = add_function(module.get(), *method);
    if (!added) return added.take_error();
  }
  // Importing ringspot can run Python code, so another import of this module may have finished
  // since the cache was read. The exchange succeeds only while the cache is still null. Otherwise
  // it writes the winner into `first`, this call's own module is dropped, and both imports return
  // the same object.
  PyObject* first = nullptr;
  if (cached_module.compare_exchange_strong(first, module.get())) {
    // The cache keeps this reference until the process ends.
    return PyRef::borrow(module.release());
  }
  return PyRef::borrow(first);
}

// A new reference to None, the result of the calls that write into `out` and of a fit whose
// outcome is `elsewhere`.
PyRef none() { return PyRef::borrow(Py_None); }

[[gnu::cold]] PendingError no_memory_for_map() {
  return PendingError::with_message(PyExc_MemoryError, "not enough memory for the score map's copy of the mask");
}

// Reads the arguments in signature order, so with several bad ones the error names the first. The
// scores go straight into the caller's `out` and the return value is None. On an early return the
// accepted mask is given back as it goes out of scope.
Outcome<PyRef> score_map(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 5> slots{};
  Status bound = bind_arguments(SCORE_MAP_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto mask = accept_image(slots[0]);
  if (!mask) return prefix_argument_error("mask", mask.take_error());
  auto radius = to_u32(slots[1]);
  if (!radius) return prefix_argument_error("radius", radius.take_error());
  // The origin is signed and held to SCORE_MAP_ORIGIN_LIMIT before fill_score_map sees it, so a
  // window may be asked for at negative coordinates.
  auto x0 = to_i64_within(slots[2], SCORE_MAP_ORIGIN_LIMIT);
  if (!x0) return prefix_argument_error("x0", x0.take_error());
  auto y0 = to_i64_within(slots[3], SCORE_MAP_ORIGIN_LIMIT);
  if (!y0) return prefix_argument_error("y0", y0.take_error());
  // Last: no Python code runs between this and the writes.
  auto cells = accept_score_map_cells(slots[4]);
  if (!cells) return prefix_argument_error("out", cells.take_error());

  // The view and the cells refer to the arrays' own memory, so the mask is released only after the
  // fill has returned. A false result means that the copy of the mask could not be allocated.
  const bool filled = fill_score_map(make_image_view(*mask), *radius, *x0, *y0, *cells);
  mask->release();
  if (!filled) return no_memory_for_map();
  return none();
}

// Words the refusal with the object as the caller wrote it: an infinite radius reads "radius must
// be finite, not inf".
[[gnu::cold]] PendingError not_finite(std::string_view name, PyObject* object) {
  String message(name);
  message += " must be finite, not ";
  message += repr_text(object);
  return PendingError::with_message(PyExc_ValueError, message);
}

// One of a call's real numbers: any real number, finite.
Outcome<double> finite_number(std::string_view name, PyObject* object) {
  // Conversion comes first, so an object that is no number gets the converter's error under the
  // argument's name; only a converted value can reach the finiteness test, which refuses NaN and
  // both infinities.
  auto value = to_double(object);
  if (!value) return prefix_argument_error(name, value.take_error());
  if (!std::isfinite(*value)) return not_finite(name, object);
  return *value;
}

// The finite numbers of slots first .. first + N - 1, named by `names`.
template <std::size_t N>
Outcome<std::array<double, N>> finite_numbers(std::span<const std::string_view> names, std::span<PyObject*> slots,
                                              std::size_t first) {
  std::array<double, N> numbers{};
  for (std::size_t k = 0; k < N; ++k) {
    // The same index picks the name and the slot, so both spans must be the full lists and not
    // slices. With N = 5 and first = 1 the loop reads 1 to 5. It stops at the first bad number,
    // which is the one the error names.
    auto number = finite_number(names[first + k], slots[first + k]);
    if (!number) return number.take_error();
    numbers[k] = *number;
  }
  return numbers;
}

// The largest count a caller may give for a sample: far above any image's
// pixels, and below every sum it enters.
constexpr std::int64_t LARGEST_SAMPLE = std::int64_t{1} << 62;

// The wording depends on whether there is an upper bound. With least 1 and no `most`, a sample of
// 0 gives "sample must be at least 1, not 0"; with a `most`, both ends are named.
[[gnu::cold]] PendingError count_out_of_range(std::string_view name, std::int64_t value, std::int64_t least,
                                              std::optional<std::int64_t> most) {
  String message(name);
  if (most) {
    message += " must be from ";
    message += decimal_text(least);
    message += " to ";
    message += decimal_text(*most);
  } else {
    message += " must be at least ";
    message += decimal_text(least);
  }
  message += ", not ";
  message += decimal_text(value);
  return PendingError::with_message(PyExc_ValueError, message);
}

// An int (or object with __index__) from `least` to `most` (or to
// LARGEST_SAMPLE, an OverflowError past it); ValueError outside.
Outcome<std::int64_t> count_within(std::string_view name, PyObject* object, std::int64_t least,
                                   std::optional<std::int64_t> most) {
  auto value = to_i64_within(object, LARGEST_SAMPLE);
  if (!value) return prefix_argument_error(name, value.take_error());
  // Both ends are inclusive. Without `most` the upper end was already enforced by the conversion,
  // so only the lower one is tested here; negative numbers get this far and fail against `least`.
  if (*value < least || (most && *value > *most)) return count_out_of_range(name, *value, least, most);
  return *value;
}

// The tuple of a leading count (when there is one) and floats; the
// interpreter failing to make it is internal.
PyRef make_number_tuple(std::optional<std::int64_t> count, std::span<const double> numbers) {
  // A count takes item 0 and moves the floats up by one. Six floats with a count make seven items,
  // the floats at 1 to 6; without a count they start at 0.
  const std::size_t leading = count ? 1 : 0;
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(leading + numbers.size())));
  if (!tuple) fail_python_call();
  if (count) {
    PyObject* item = PyLong_FromLongLong(*count);
    if (item == nullptr) fail_python_call();
    // PyTuple_SetItem takes over the item's reference, so the item is neither released here nor
    // held in a PyRef. A tuple that still has unfilled items can be dropped if a later item fails.
    PyTuple_SetItem(tuple.get(), 0, item);
  }
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    PyObject* item = PyFloat_FromDouble(numbers[k]);
    if (item == nullptr) fail_python_call();
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(leading + k), item);
  }
  return tuple;
}

// Returns (count, s0, sx, sy, sxx, syy, s2). The samples are read in place through the view and
// released before the result tuple is made.
Outcome<PyRef> disk_moments(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 6> slots{};
  Status bound = bind_arguments(DISK_MOMENTS_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto values = accept_samples(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
  auto numbers = finite_numbers<5>(DISK_MOMENTS_POSITIONAL, slots, 1);
  if (!numbers) return numbers.take_error();
  // Unpacked by position: the names must keep the order of DISK_MOMENTS_POSITIONAL from index 1,
  // as all five are doubles and the compiler would not notice a swap.
  const auto [cx, cy, radius, inner, offset] = *numbers;
  const DiskMoments m = measure_disk_moments(values->view(), {cx, cy, radius, inner, offset});
  values->release();
  // Callers unpack the tuple by position, so this order is part of the call's interface.
  const double sums[] = {m.s0, m.sx, m.sy, m.sxx, m.syy, m.s2};
  return make_number_tuple(m.count, sums);
}

[[gnu::cold]] PendingError no_memory_for_sample() {
  return PendingError::with_message(PyExc_MemoryError,
                                    "not enough memory for the background ring's row spans and sample");
}

// Returns (count, level, slope_x, slope_y, noise). An empty result from fit_background_plane is
// reported as a MemoryError.
Outcome<PyRef> background_plane(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 8> slots{};
  Status bound = bind_arguments(BACKGROUND_PLANE_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto values = accept_samples(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
  auto numbers = finite_numbers<5>(BACKGROUND_PLANE_POSITIONAL, slots, 1);
  if (!numbers) return numbers.take_error();
  // The lower bound of 1 also makes the later cast to an unsigned count exact: a negative number
  // would turn into a huge one.
  auto sample = count_within("sample", slots[6], 1, std::nullopt);
  if (!sample) return sample.take_error();
  auto min_spread = finite_number("min_spread", slots[7]);
  if (!min_spread) return min_spread.take_error();
  // Unpacked only after sample and min_spread have passed, by position in the order of
  // BACKGROUND_PLANE_POSITIONAL from index 1.
  const auto [x, y, inner, outer, clip] = *numbers;

  const std::optional<BackgroundPlane> fit = fit_background_plane(
      values->view(), {x, y, inner, outer}, {clip, static_cast<std::uint64_t>(*sample), *min_spread});
  values->release();
  if (!fit) return no_memory_for_sample();
  const double numbers_out[] = {fit->plane.level, fit->plane.slope_x, fit->plane.slope_y, fit->noise};
  return make_number_tuple(fit->count, numbers_out);
}

// Returns (cx, cy, total, sum_xx, sum_yy), all floats; there is no leading count, so cx is item 0.
Outcome<PyRef> centre(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 9> slots{};
  Status bound = bind_arguments(CENTRE_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto values = accept_samples(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
  auto numbers = finite_numbers<7>(CENTRE_POSITIONAL, slots, 1);
  if (!numbers) return numbers.take_error();
  // Zero steps is accepted. The upper limit MOST_CENTRE_STEPS bounds how long one call can keep
  // the interpreter lock.
  auto steps = count_within("steps", slots[8], 0, MOST_CENTRE_STEPS);
  if (!steps) return steps.take_error();
  const auto [x, y, radius, level, slope_x, slope_y, tolerance] = *numbers;

  const GreyCentre found =
      find_grey_centre(values->view(), x, y, {level, slope_x, slope_y}, {radius, tolerance, *steps});
  values->release();
  const double numbers_out[] = {found.cx, found.cy, found.total, found.sum_xx, found.sum_yy};
  return make_number_tuple(std::nullopt, numbers_out);
}

[[gnu::cold]] PendingError not_a_bool(std::string_view name, PyObject* object) {
  return prefix_argument_error(name, type_mismatch_error(object, "bool"));
}

// True or False itself, nothing else.
Outcome<bool> truth_value(std::string_view name, PyObject* object) {
  // True and False are single objects, so comparing addresses is enough. The integers 1 and 0 and
  // NumPy's own booleans are different objects and are refused.
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  return not_a_bool(name, object);
}

// Both shapes are printed rows first: values of 480 by 640 with a transposed out end in "(480,
// 640), not (640, 480)".
[[gnu::cold]] PendingError shapes_differ(const SampleView& values, const LevelCells& cells) {
  String message("out must have the shape of values, (");
  message += decimal_text(static_cast<std::int64_t>(values.rows));
  message += ", ";
  message += decimal_text(static_cast<std::int64_t>(values.cols));
  message += "), not (";
  message += decimal_text(cells.rows);
  message += ", ";
  message += decimal_text(cells.cols);
  message += ")";
  return PendingError::with_message(PyExc_ValueError, message);
}

[[gnu::cold]] PendingError no_memory_for_levels() {
  return PendingError::with_message(PyExc_MemoryError, "not enough memory for the local levels' block grids");
}

// Writes one level per sample into `out` and returns None. `out` must have exactly the shape of
// `values`, which is checked before the first write.
Outcome<PyRef> local_levels(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 5> slots{};
  Status bound = bind_arguments(LOCAL_LEVELS_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto values = accept_samples(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
  // The range 0 to 4294967295 is that of std::uint32_t, so the cast in the call to
  // fill_local_levels loses nothing.
  auto radius = count_within("radius", slots[1], 0, std::numeric_limits<std::uint32_t>::max());
  if (!radius) return radius.take_error();
  auto dark = truth_value("dark", slots[2]);
  if (!dark) return dark.take_error();
  auto k = finite_number("k", slots[3]);
  if (!k) return k.take_error();
  // Last: no Python code runs between this and the writes.
  auto cells = accept_level_cells(slots[4]);
  if (!cells) return prefix_argument_error("out", cells.take_error());
  const SampleView& view = values->view();
  // The cells count rows and columns in signed integers and the view in unsigned ones, so the
  // cells' are cast to compare like with like. `view` is a reference into `values` and must not be
  // read after the release below.
  if (static_cast<std::uint64_t>(cells->rows) != view.rows || static_cast<std::uint64_t>(cells->cols) != view.cols) {
    return shapes_differ(view, *cells);
  }

  const bool filled = fill_local_levels(view, {static_cast<std::uint32_t>(*radius), *dark, *k}, *cells);
  values->release();
  if (!filled) return no_memory_for_levels();
  return none();
}

// The numbers of measure_spot's rule, in the order of the tuple.
constexpr std::string_view SPOT_RULE_NAMES[] = {"full_score",    "min_fill",         "max_ring",       "ring_inner",
                                                "ring_outer",    "background_outer", "plane_clip",     "plane_sample",
                                                "min_spread",    "centre",           "aperture",       "tolerance",
                                                "steps",         "flip_reach",       "logistic_slope", "max_offset",
                                                "plateau_start", "union_weighted",   "agreement"};
// Taken from the list of names, 19 at present, so the length test and its message follow the list.
// spot_rule uses literal positions, though: a name inserted in the middle shifts the indices
// there.
constexpr std::size_t SPOT_RULE_SIZE = std::size(SPOT_RULE_NAMES);

// Used both for an object that is no tuple and for a tuple of the wrong length, so the message
// states the expected length and shows the object itself.
[[gnu::cold]] PendingError bad_rule(PyObject* object) {
  String message("rule must be a tuple of ");
  message += decimal_text(static_cast<std::int64_t>(SPOT_RULE_SIZE));
  message += " numbers, not ";
  message += repr_text(object);
  return PendingError::with_message(PyExc_TypeError, message);
}

// The rule's tuple: finite numbers but for max_ring (NaN: no ring check) and
// agreement (NaN: the centre never gives way to the disk's), and
// whole numbers for the sample, the centre's kind and its steps.
Outcome<SpotRule> spot_rule(PyObject* object) {
  // A list is refused even with the right length, while a tuple subclass passes. The exact length
  // makes the fixed indices below valid.
  if (!PyTuple_Check(object) || PyTuple_Size(object) != static_cast<Py_ssize_t>(SPOT_RULE_SIZE)) {
    return bad_rule(object);
  }
  std::array<double, SPOT_RULE_SIZE> numbers{};
  for (std::size_t k = 0; k < SPOT_RULE_SIZE; ++k) {
    // The item is borrowed from the tuple, which keeps it alive, so it is not released here.
    PyObject* item = PyTuple_GetItem(object, static_cast<Py_ssize_t>(k));
    // Positions 2 and 18 are max_ring and agreement, where NaN has a meaning. They skip the
    // finiteness test but must still convert to a double.
    if (k == 2 || k == 18) {
      auto value = to_double(item);
      if (!value) return prefix_argument_error(SPOT_RULE_NAMES[k], value.take_error());
      numbers[k] = *value;
      continue;
    }
    auto value = finite_number(SPOT_RULE_NAMES[k], item);
    if (!value) return value.take_error();
    numbers[k] = *value;
  }
  // The whole numbers arrive as doubles like the rest, so 3.0 is accepted for steps and 2.5 is
  // not. The range is tested before the cast because casting a double outside the range of
  // std::int64_t is undefined. For the same reason the value in the message is clamped first:
  // 1e300 is reported as 1000000000000000000.
  const auto whole = [&](std::size_t k, double least, double most) -> Outcome<std::int64_t> {
    if (!(numbers[k] >= least && numbers[k] <= most && numbers[k] == std::floor(numbers[k]))) {
      return count_out_of_range(SPOT_RULE_NAMES[k], static_cast<std::int64_t>(std::clamp(numbers[k], -1e18, 1e18)),
                                static_cast<std::int64_t>(least), static_cast<std::int64_t>(most));
    }
    return static_cast<std::int64_t>(numbers[k]);
  };
  // 0x1p40 is 2 to the 40th, 1099511627776. Doubles hold whole numbers exactly up to 2 to the
  // 53rd, so this bound and the values below it convert without rounding.
  auto sample = whole(7, 1, 0x1p40);
  if (!sample) return sample.take_error();
  auto kind = whole(9, 0, 2);
  if (!kind) return kind.take_error();
  auto steps = whole(12, 0, MOST_CENTRE_STEPS);
  if (!steps) return steps.take_error();
  auto plateau_start = whole(16, 1, 0x1p32);
  if (!plateau_start) return plateau_start.take_error();
  auto union_weighted = whole(17, 0, 1);
  if (!union_weighted) return union_weighted.take_error();
  // Filled only after the five whole numbers have passed, from the same positions as in
  // SPOT_RULE_NAMES. Those five come from their checked integers and the others from the doubles.
  SpotRule rule;
  rule.full_score = numbers[0];
  rule.min_fill = numbers[1];
  rule.max_ring = numbers[2];
  rule.ring_inner = numbers[3];
  rule.ring_outer = numbers[4];
  rule.background_outer = numbers[5];
  rule.plane_clip = numbers[6];
  rule.plane_sample = static_cast<std::uint64_t>(*sample);
  rule.min_spread = numbers[8];
  // The range 0 to 2 was checked above, so the cast cannot produce a number outside it.
  rule.centre = static_cast<CentreKind>(*kind);
  rule.aperture = numbers[10];
  rule.tolerance = numbers[11];
  rule.steps = *steps;
  rule.flip_reach = numbers[13];
  rule.logistic_slope = numbers[14];
  rule.max_offset = numbers[15];
  rule.plateau_start = *plateau_start;
  rule.union_weighted = *union_weighted == 1;
  rule.agreement = numbers[18];
  return rule;
}

// The mask sets the shape that signal and a per-pixel level must have. `name` tells which of the
// two differs, and the mask's shape is printed first.
[[gnu::cold]] PendingError shape_differs(std::string_view name, const SampleView& values, const ImageView& mask) {
  String message(name);
  message += " must have the shape of mask, (";
  message += decimal_text(static_cast<std::int64_t>(mask.rows));
  message += ", ";
  message += decimal_text(static_cast<std::int64_t>(mask.cols));
  message += "), not (";
  message += decimal_text(static_cast<std::int64_t>(values.rows));
  message += ", ";
  message += decimal_text(static_cast<std::int64_t>(values.cols));
  message += ")";
  return PendingError::with_message(PyExc_ValueError, message);
}

// Names the candidate by its coordinates and not by one argument, since either x or y, or a bound
// of the window, may be the one that is off.
[[gnu::cold]] PendingError winner_outside(std::int64_t x, std::int64_t y) {
  String message("the candidate (");
  message += decimal_text(x);
  message += ", ";
  message += decimal_text(y);
  message += ") must lie in the window x_lo .. x_hi, y_lo .. y_hi";
  return PendingError::with_message(PyExc_ValueError, message);
}

[[gnu::cold]] PendingError no_memory_for_spot() {
  return PendingError::with_message(PyExc_MemoryError, "not enough memory for the spot's scores and background sample");
}

// Returns an owned reference because put_item gives its item away to the tuple; the callers pass
// it on with release().
PyRef py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

// Sets item `index` of a new tuple; the interpreter failing to make the item is internal.
void put_item(const PyRef& tuple, Py_ssize_t index, PyObject* item) {
  // The null test sits here so that callers can pass the result of a PyLong or PyFloat constructor
  // straight in. The item's reference belongs to the tuple afterwards.
  if (item == nullptr) fail_python_call();
  PyTuple_SetItem(tuple.get(), index, item);
}

// What a disk holds, as items first .. first + MEASURE_FIELDS - 1 of a new tuple:
// score, fill, found, cx, cy, cx_err, cy_err, at_edge, saturated, ring.
constexpr Py_ssize_t MEASURE_FIELDS = 10;

// `first` lets two tuples share this layout: measure_spot starts at 0 and fit_tuple at 2. From 2,
// score is item 2, cx to cy_err are items 5 to 8, at_edge is 9 and ring is 11. A field added here
// needs MEASURE_FIELDS raised with it, as both tuples take their size from it.
void put_measure(const PyRef& tuple, Py_ssize_t first, const SpotMeasure& m) {
  put_item(tuple, first, PyLong_FromLongLong(m.score));
  put_item(tuple, first + 1, PyFloat_FromDouble(m.fill));
  put_item(tuple, first + 2, py_bool(m.found).release());
  const double centre[] = {m.cx, m.cy, m.cx_err, m.cy_err};
  for (Py_ssize_t k = 0; k < 4; ++k) put_item(tuple, first + 3 + k, PyFloat_FromDouble(centre[k]));
  put_item(tuple, first + 7, py_bool(m.at_edge).release());
  put_item(tuple, first + 8, py_bool(m.saturated).release());
  put_item(tuple, first + 9, PyFloat_FromDouble(m.ring));
}

// (score, fill, found, cx, cy, cx_err, cy_err, at_edge, saturated, ring).
Outcome<PyRef> measure_spot(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 11> slots{};
  Status bound = bind_arguments(MEASURE_SPOT_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto mask = accept_image(slots[0]);
  if (!mask) return prefix_argument_error("mask", mask.take_error());
  // Starts with the mask alone: no signal, a NaN level and no per-pixel levels. When signal is
  // None this stands as it is, and the level argument is not looked at.
  SpotCrop crop{make_image_view(*mask), std::nullopt, std::numeric_limits<double>::quiet_NaN(), std::nullopt};
  // Declared outside the blocks below because the crop holds only views: the accepted arrays must
  // outlive the measurement. Each view is taken after its array has been moved in here.
  std::optional<ReadonlySamples> signal, levels;
  if (slots[1] != Py_None) {
    auto accepted = accept_samples(slots[1]);
    if (!accepted) return prefix_argument_error("signal", accepted.take_error());
    signal.emplace(std::move(*accepted));
    if (signal->view().rows != crop.mask.rows || signal->view().cols != crop.mask.cols) {
      return shape_differs("signal", signal->view(), crop.mask);
    }
    crop.signal = signal->view();
    // A Python float or int is one level for the whole crop; anything else must be an array with a
    // level for each pixel. Just one of crop.level and crop.levels is set.
    if (PyFloat_Check(slots[2]) || PyLong_Check(slots[2])) {
      auto level = to_double(slots[2]);
      if (!level) return prefix_argument_error("level", level.take_error());
      crop.level = *level;
    } else {
      auto per_pixel = accept_samples(slots[2]);
      if (!per_pixel) return prefix_argument_error("level", per_pixel.take_error());
      levels.emplace(std::move(*per_pixel));
      // Sample acceptance lets in more than one element type, so the type is narrowed to float64
      // here, ahead of the shape test.
      if (levels->view().type != SampleType::float64) {
        return prefix_argument_error("level", type_mismatch_error(slots[2], "2-D float64 ndarray"));
      }
      if (levels->view().rows != crop.mask.rows || levels->view().cols != crop.mask.cols) {
        return shape_differs("level", levels->view(), crop.mask);
      }
      crop.levels = levels->view();
    }
  }
  auto radius = to_u32(slots[5]);
  if (!radius) return prefix_argument_error("radius", radius.take_error());
  // x, y, then the window's x_lo, x_hi, y_lo, y_hi.
  std::array<std::int64_t, 6> place{};
  for (std::size_t k = 0; k < place.size(); ++k) {
    // Maps the six integers to their arguments, stepping over radius at 5: k = 0 and 1 give slots
    // 3 and 4 (x, y), k = 2 to 5 give slots 6 to 9, so x_lo is k = 2.
    const std::size_t slot = k < 2 ? 3 + k : 4 + k;
    auto value = to_i64_within(slots[slot], SCORE_MAP_ORIGIN_LIMIT);
    if (!value) return prefix_argument_error(MEASURE_SPOT_POSITIONAL[slot], value.take_error());
    place[k] = *value;
  }
  auto rule = spot_rule(slots[10]);
  if (!rule) return prefix_argument_error("rule", rule.take_error());
  const auto [x, y, x_lo, x_hi, y_lo, y_hi] = place;
  // The bounds are inclusive. The test also refuses a reversed window, since no x can satisfy both
  // x_lo <= x and x <= x_hi when x_lo is above x_hi.
  if (x < x_lo || x > x_hi || y < y_lo || y > y_hi) return winner_outside(x, y);

  // The argument types select the search function of the same name, not this wrapper.
  const SpotResult result = measure_spot(crop, x, y, *radius, {x_lo, x_hi, y_lo, y_hi}, *rule);
  // The crop's views are not used from here on; the result carries its own numbers. signal and
  // levels are released only if they were given.
  mask->release();
  if (signal) signal->release();
  if (levels) levels->release();
  if (result.outcome == SpotOutcome::no_memory) return no_memory_for_spot();
  PyRef tuple = PyRef::steal(PyTuple_New(MEASURE_FIELDS));
  if (!tuple) fail_python_call();
  put_measure(tuple, 0, result.measure);
  return tuple;
}

// Words the refusal of a frame that passed as samples but has an element type the fit does not
// take.
[[gnu::cold]] PendingError not_an_integer_frame(PyObject* object) {
  return prefix_argument_error("frame", type_mismatch_error(object, "2-D uint8 or uint16 ndarray"));
}

[[gnu::cold]] PendingError needs_a_level(PyObject* object) {
  return prefix_argument_error("level", type_mismatch_error(object, "float"));
}

// The fit's tuple: (x, y, score, fill, found, cx, cy, cx_err, cy_err, at_edge, saturated, ring, reached).
PyRef fit_tuple(const SpotFit& fit) {
  // Thirteen items: x and y in front, the ten of put_measure from 2 to 11, and reached at 12,
  // which is MEASURE_FIELDS + 2.
  PyRef tuple = PyRef::steal(PyTuple_New(MEASURE_FIELDS + 3));
  if (!tuple) fail_python_call();
  put_item(tuple, 0, PyLong_FromLongLong(fit.x));
  put_item(tuple, 1, PyLong_FromLongLong(fit.y));
  put_measure(tuple, 2, fit.measure);
  put_item(tuple, MEASURE_FIELDS + 2, py_bool(fit.reached).release());
  return tuple;
}

// Has three results: a MemoryError, None when the outcome is `elsewhere`, and otherwise the tuple
// of fit_tuple. The request is filled as the arguments pass, and the search starts only once the
// last one has.
Outcome<PyRef> fit_spot(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 9> slots{};
  Status bound = bind_arguments(FIT_SPOT_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto frame = accept_samples(slots[0]);
  if (!frame) return prefix_argument_error("frame", frame.take_error());
  const SampleType type = frame->view().type;
  if (type != SampleType::uint8 && type != SampleType::uint16) return not_an_integer_frame(slots[0]);
  SpotFitRequest request;
  request.frame = frame->view();
  constexpr std::int64_t LAST = std::numeric_limits<std::uint32_t>::max();
  // gx and gy are limited to the unsigned 32-bit range only; they are not compared with the
  // frame's size here.
  auto gx = count_within("gx", slots[1], 0, LAST);
  if (!gx) return gx.take_error();
  auto gy = count_within("gy", slots[2], 0, LAST);
  if (!gy) return gy.take_error();
  auto radius = to_u32(slots[3]);
  if (!radius) return prefix_argument_error("radius", radius.take_error());
  auto search_space = to_u32(slots[4]);
  if (!search_space) return prefix_argument_error("search_space", search_space.take_error());
  // The lower bound is the radius just read, so radius has to be converted first. With radius 12,
  // a margin of 11 gives "margin must be from 12 to 4294967295, not 11".
  auto margin = count_within("margin", slots[5], *radius, LAST);
  if (!margin) return margin.take_error();
  // None in place of a level switches grey off and is accepted for a uint8 frame only; a uint16
  // frame has to come with a finite level. When a level is given, grey keeps the default of
  // SpotFitRequest.
  if (slots[6] == Py_None) {
    if (type != SampleType::uint8) return needs_a_level(slots[6]);
    request.grey = false;
  } else {
    auto level = finite_number("level", slots[6]);
    if (!level) return level.take_error();
    request.level = *level;
  }
  auto dark = truth_value("dark", slots[7]);
  if (!dark) return dark.take_error();
  auto rule = spot_rule(slots[8]);
  if (!rule) return prefix_argument_error("rule", rule.take_error());
  request.dark = *dark;
  request.gx = *gx;
  request.gy = *gy;
  request.radius = *radius;
  request.search_space = *search_space;
  request.margin = *margin;
  request.rule = *rule;

  // Picks the search function by the request's type. The request holds a view of the frame, so the
  // frame is released only after this returns.
  const SpotFitResult result = fit_spot(request);
  frame->release();
  if (result.outcome == SpotFitOutcome::no_memory) return no_memory_for_spot();
  if (result.outcome == SpotFitOutcome::elsewhere) return none();
  return fit_tuple(result.fit);
}

// The entries share this shape. raise_or_release turns an Outcome into a new reference, or into
// null with the error set, and the barrier around it stops C++ exceptions from reaching the
// interpreter. The lambda can capture by reference because it runs before the entry returns.
PyObject* score_map_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(score_map(args, kwargs)); });
}

PyObject* disk_moments_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(disk_moments(args, kwargs)); });
}

PyObject* background_plane_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(background_plane(args, kwargs)); });
}

PyObject* centre_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(centre(args, kwargs)); });
}

PyObject* local_levels_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(local_levels(args, kwargs)); });
}

// Takes its values through accept_image, as the masks are, and not through accept_samples, because
// otsu_level_of_bytes works on an image view. Returns the level as a Python float.
Outcome<PyRef> otsu_level(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 2> slots{};
  Status bound = bind_arguments(OTSU_LEVEL_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();
  auto values = accept_image(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
  auto dark = truth_value("dark", slots[1]);
  if (!dark) return dark.take_error();
  const double level = otsu_level_of_bytes(make_image_view(*values), *dark);
  values->release();
  // Made after the values are released. The constructor returns a new reference, which the PyRef
  // takes over without adding one.
  PyObject* number = PyFloat_FromDouble(level);
  if (number == nullptr) fail_python_call();
  return PyRef::steal(number);
}

PyObject* otsu_level_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(otsu_level(args, kwargs)); });
}

PyObject* fit_spot_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(fit_spot(args, kwargs)); });
}

PyObject* measure_spot_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(measure_spot(args, kwargs)); });
}

}  // namespace
}  // namespace ringspot

// The interpreter looks for PyInit_ followed by the last part of the module's dotted name; that
// part is _native, hence the two underscores. The barrier covers the import just as it covers the
// calls.
PyMODINIT_FUNC PyInit__native() {
  return ringspot::failure_barrier([] { return ringspot::raise_or_release(ringspot::get_or_create_module()); });
}
