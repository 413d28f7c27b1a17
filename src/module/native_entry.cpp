// The ringspot_tools._native module: its initialisation entry, its
// definition and the score_map, disk_moments, background_plane, centre and
// local_levels calls. Every call is short and holds the interpreter lock from start to end.

#include "python/python_abi.h"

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
#include "search/score_map.h"

namespace ringspot {
namespace {

constexpr const char* MODULE_NAME = "ringspot_tools._native";

constexpr std::string_view SCORE_MAP_POSITIONAL[] = {"mask", "radius", "x0", "y0", "out"};
constexpr ArgumentSpec SCORE_MAP_SPEC{
    .class_name = {},
    .function_name = "score_map",
    .positional_names = SCORE_MAP_POSITIONAL,
    .positional_only_count = 0,
    .required_positional_count = 5,
    .keyword_only = {},
};

constexpr std::string_view DISK_MOMENTS_POSITIONAL[] = {"values", "cx", "cy", "radius", "inner", "offset"};
constexpr ArgumentSpec DISK_MOMENTS_SPEC{
    .class_name = {},
    .function_name = "disk_moments",
    .positional_names = DISK_MOMENTS_POSITIONAL,
    .positional_only_count = 0,
    .required_positional_count = 6,
    .keyword_only = {},
};

constexpr std::string_view BACKGROUND_PLANE_POSITIONAL[] = {"values", "x",    "y",      "inner",
                                                            "outer",  "clip", "sample", "min_spread"};
constexpr ArgumentSpec BACKGROUND_PLANE_SPEC{
    .class_name = {},
    .function_name = "background_plane",
    .positional_names = BACKGROUND_PLANE_POSITIONAL,
    .positional_only_count = 0,
    .required_positional_count = 8,
    .keyword_only = {},
};

constexpr std::string_view CENTRE_POSITIONAL[] = {"values",  "x",       "y",         "radius", "level",
                                                  "slope_x", "slope_y", "tolerance", "steps"};
constexpr ArgumentSpec CENTRE_SPEC{
    .class_name = {},
    .function_name = "centre",
    .positional_names = CENTRE_POSITIONAL,
    .positional_only_count = 0,
    .required_positional_count = 9,
    .keyword_only = {},
};

constexpr std::string_view LOCAL_LEVELS_POSITIONAL[] = {"values", "radius", "dark", "k", "out"};
constexpr ArgumentSpec LOCAL_LEVELS_SPEC{
    .class_name = {},
    .function_name = "local_levels",
    .positional_names = LOCAL_LEVELS_POSITIONAL,
    .positional_only_count = 0,
    .required_positional_count = 5,
    .keyword_only = {},
};

PyObject* score_map_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* disk_moments_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* background_plane_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* centre_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* local_levels_entry(PyObject* self, PyObject* args, PyObject* kwargs);

// The interpreter writes into these records on import: they stay writable.
PyMethodDef score_map_method{
    "score_map",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(score_map_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "score_map(mask, radius, x0, y0, out)\n--\n\n",
};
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

PyModuleDef module_slot{
    PyModuleDef_HEAD_INIT, MODULE_NAME, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module, created once per process in the main interpreter and kept
// until the process ends, as the ringspot module is.
std::atomic<PyObject*> cached_module{nullptr};

Outcome<PyRef> get_or_create_module() {
  Status main_only = require_main_interpreter(MODULE_NAME);
  if (!main_only) return main_only.take_error();
  if (PyObject* known = cached_module.load()) return PyRef::borrow(known);
  // ringspot is loaded first, so that the InternalFailure raised here is the
  // class its home module holds.
  PyRef ringspot = import_module("ringspot");
  if (!ringspot) return fetch_error();
  Status shared = share_internal_failure_class();
  if (!shared) return shared.take_error();

  PyRef module = PyRef::steal(PyModule_Create2(&module_slot, PYTHON_ABI_VERSION));
  if (!module) return fetch_error();
  for (PyMethodDef* method :
       {&score_map_method, &disk_moments_method, &background_plane_method, &centre_method, &local_levels_method}) {
    Status added = add_function(module.get(), *method);
    if (!added) return added.take_error();
  }
  PyObject* first = nullptr;
  if (cached_module.compare_exchange_strong(first, module.get())) {
    // The cache keeps this reference until the process ends.
    return PyRef::borrow(module.release());
  }
  return PyRef::borrow(first);
}

PyRef none() { return PyRef::borrow(Py_None); }

[[gnu::cold]] PendingError no_memory_for_map() {
  return PendingError::with_message(PyExc_MemoryError, "not enough memory for the score map's copy of the mask");
}

Outcome<PyRef> score_map(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 5> slots{};
  Status bound = bind_arguments(SCORE_MAP_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto mask = accept_image(slots[0]);
  if (!mask) return prefix_argument_error("mask", mask.take_error());
  auto radius = to_u32(slots[1]);
  if (!radius) return prefix_argument_error("radius", radius.take_error());
  auto x0 = to_i64_within(slots[2], SCORE_MAP_ORIGIN_LIMIT);
  if (!x0) return prefix_argument_error("x0", x0.take_error());
  auto y0 = to_i64_within(slots[3], SCORE_MAP_ORIGIN_LIMIT);
  if (!y0) return prefix_argument_error("y0", y0.take_error());
  // Last: no Python code runs between this and the writes.
  auto cells = accept_score_map_cells(slots[4]);
  if (!cells) return prefix_argument_error("out", cells.take_error());

  const bool filled = fill_score_map(make_image_view(*mask), *radius, *x0, *y0, *cells);
  mask->release();
  if (!filled) return no_memory_for_map();
  return none();
}

[[gnu::cold]] PendingError not_finite(std::string_view name, PyObject* object) {
  String message(name);
  message += " must be finite, not ";
  message += repr_text(object);
  return PendingError::with_message(PyExc_ValueError, message);
}

// One of a call's real numbers: any real number, finite.
Outcome<double> finite_number(std::string_view name, PyObject* object) {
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
    auto number = finite_number(names[first + k], slots[first + k]);
    if (!number) return number.take_error();
    numbers[k] = *number;
  }
  return numbers;
}

// The largest count a caller may give for a sample: far above any image's
// pixels, and below every sum it enters.
constexpr std::int64_t LARGEST_SAMPLE = std::int64_t{1} << 62;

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
  if (*value < least || (most && *value > *most)) return count_out_of_range(name, *value, least, most);
  return *value;
}

// The tuple of a leading count (when there is one) and floats; the
// interpreter failing to make it is internal.
PyRef make_number_tuple(std::optional<std::int64_t> count, std::span<const double> numbers) {
  const std::size_t leading = count ? 1 : 0;
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(leading + numbers.size())));
  if (!tuple) fail_python_call();
  if (count) {
    PyObject* item = PyLong_FromLongLong(*count);
    if (item == nullptr) fail_python_call();
    PyTuple_SetItem(tuple.get(), 0, item);
  }
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    PyObject* item = PyFloat_FromDouble(numbers[k]);
    if (item == nullptr) fail_python_call();
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(leading + k), item);
  }
  return tuple;
}

Outcome<PyRef> disk_moments(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 6> slots{};
  Status bound = bind_arguments(DISK_MOMENTS_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto values = accept_samples(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
  auto numbers = finite_numbers<5>(DISK_MOMENTS_POSITIONAL, slots, 1);
  if (!numbers) return numbers.take_error();
  const auto [cx, cy, radius, inner, offset] = *numbers;
  const DiskMoments m = measure_disk_moments(values->view(), {cx, cy, radius, inner, offset});
  values->release();
  const double sums[] = {m.s0, m.sx, m.sy, m.sxx, m.syy, m.s2};
  return make_number_tuple(m.count, sums);
}

[[gnu::cold]] PendingError no_memory_for_sample() {
  return PendingError::with_message(PyExc_MemoryError,
                                    "not enough memory for the background ring's row spans and sample");
}

Outcome<PyRef> background_plane(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 8> slots{};
  Status bound = bind_arguments(BACKGROUND_PLANE_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto values = accept_samples(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
  auto numbers = finite_numbers<5>(BACKGROUND_PLANE_POSITIONAL, slots, 1);
  if (!numbers) return numbers.take_error();
  auto sample = count_within("sample", slots[6], 1, std::nullopt);
  if (!sample) return sample.take_error();
  auto min_spread = finite_number("min_spread", slots[7]);
  if (!min_spread) return min_spread.take_error();
  const auto [x, y, inner, outer, clip] = *numbers;

  const std::optional<BackgroundPlane> fit = fit_background_plane(
      values->view(), {x, y, inner, outer}, {clip, static_cast<std::uint64_t>(*sample), *min_spread});
  values->release();
  if (!fit) return no_memory_for_sample();
  const double numbers_out[] = {fit->plane.level, fit->plane.slope_x, fit->plane.slope_y, fit->noise};
  return make_number_tuple(fit->count, numbers_out);
}

Outcome<PyRef> centre(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 9> slots{};
  Status bound = bind_arguments(CENTRE_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto values = accept_samples(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
  auto numbers = finite_numbers<7>(CENTRE_POSITIONAL, slots, 1);
  if (!numbers) return numbers.take_error();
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
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  return not_a_bool(name, object);
}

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

Outcome<PyRef> local_levels(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 5> slots{};
  Status bound = bind_arguments(LOCAL_LEVELS_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto values = accept_samples(slots[0]);
  if (!values) return prefix_argument_error("values", values.take_error());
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
  if (static_cast<std::uint64_t>(cells->rows) != view.rows || static_cast<std::uint64_t>(cells->cols) != view.cols) {
    return shapes_differ(view, *cells);
  }

  const bool filled = fill_local_levels(view, {static_cast<std::uint32_t>(*radius), *dark, *k}, *cells);
  values->release();
  if (!filled) return no_memory_for_levels();
  return none();
}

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

}  // namespace
}  // namespace ringspot

PyMODINIT_FUNC PyInit__native() {
  return ringspot::failure_barrier([] { return ringspot::raise_or_release(ringspot::get_or_create_module()); });
}
