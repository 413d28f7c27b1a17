// Table-driven binding of positional and keyword arguments to parameter slots.
#pragma once

#include "python/python_abi.h"

#include <cstddef>
#include <span>
#include <string_view>

#include "python/pending_error.h"

namespace ringspot {

struct KeywordOnlyParameter {
  std::string_view name;
  bool required;
};

// A constant description of a native function's parameters. Slots are one per
// positional name, then one per keyword-only parameter.
struct ArgumentSpec {
  std::string_view class_name;  // empty for a free function
  std::string_view function_name;
  std::span<const std::string_view> positional_names;
  std::size_t positional_only_count;
  std::size_t required_positional_count;
  std::span<const KeywordOnlyParameter> keyword_only;

  std::size_t slot_count() const { return positional_names.size() + keyword_only.size(); }
};

// A free function whose parameters are all positional-or-keyword and all
// required, named `names` in order.
constexpr ArgumentSpec required_positional_spec(std::string_view function_name,
                                                std::span<const std::string_view> names) {
  return ArgumentSpec{
      .class_name = {},
      .function_name = function_name,
      .positional_names = names,
      .positional_only_count = 0,
      .required_positional_count = names.size(),
      .keyword_only = {},
  };
}

inline constexpr std::string_view CIRCLE_FIT_POSITIONAL[] = {"img", "initial_guess", "radius", "search_space"};
inline constexpr ArgumentSpec CIRCLE_FIT_SPEC = required_positional_spec("circle_fit", CIRCLE_FIT_POSITIONAL);

// Fills `slots` (all null on entry, signature.slot_count() of them) with borrowed
// references from the argument tuple and keyword dictionary (or null), or
// fails with the TypeError that CPython would give.
Status bind_arguments(const ArgumentSpec& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

// "circle_fit()" or "Class.method()".
String display_name(const ArgumentSpec& signature);

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
String quoted_name_list(std::span<const std::string_view> names);

}  // namespace ringspot
