// bind_arguments and the texts of its messages.

#include "python/binding.h"

#include <array>
#include <vector>

#include "python/error_text.h"

namespace ringspot {
namespace {

// `text` has to bring its own leading space, since it is joined directly to the closing "()" of
// the display name.
[[gnu::cold]] PendingError binding_error(const ArgumentSpec& signature, std::string_view text) {
  String message = display_name(signature);
  message += text;
  return PendingError::with_message(PyExc_TypeError, message);
}

// The UTF-8 bytes of a keyword name; empty optional when it is no str or does
// not encode (the encoding error is dropped).
std::optional<PyRef> keyword_utf8(PyObject* key) {
  if (!PyUnicode_Check(key)) return std::nullopt;
  // Encoding fails for a str with lone surrogates, for instance. The error is cleared because the
  // caller reports such a key as an unexpected keyword, and no stale exception may stay pending
  // beside that TypeError.
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(key));
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view wanted) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == wanted.size() && names[i] == wanted) return i;
  }
  return std::nullopt;
}

using NameList = std::vector<std::string_view, ReportingAllocator<std::string_view>>;

// With `radius` and `search_space` missing and the kind "positional", this gives " missing 2
// required positional arguments: 'radius' and 'search_space'".
String missing_message(std::string_view kind, const NameList& missing) {
  String text(" missing ");
  text += decimal_text(missing.size());
  text += " required ";
  text += kind;
  text += missing.size() == 1 ? " argument: " : " arguments: ";
  text += quoted_name_list(missing);
  return text;
}

}  // namespace

String display_name(const ArgumentSpec& signature) {
  String name;
  if (!signature.class_name.empty()) {
    name += signature.class_name;
    name += ".";
  }
  name += signature.function_name;
  name += "()";
  return name;
}

String quoted_name_list(std::span<const std::string_view> names) {
  String text;
  // The separator goes in front of each name but the first. Two names get " and " without a comma;
  // with three, the second is preceded by ", " and the third by ", and ".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) text += ",";
      text += i + 1 == names.size() ? " and " : " ";
    }
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

Status bind_arguments(const ArgumentSpec& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  const std::size_t positional = signature.positional_names.size();
  const auto given = static_cast<std::size_t>(PyTuple_Size(args));
  // The bound on `positional` keeps surplus arguments out of the keyword-only slots that follow;
  // the surplus is reported just below.
  for (std::size_t i = 0; i < given && i < positional; ++i) {
    slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  }
  if (given > positional) {
    String text;
    // Without optional positionals the count is exact: five arguments to `circle_fit` give
    // "circle_fit() takes 4 positional arguments but 5 were given".
    if (signature.required_positional_count == positional) {
      text = " takes " + decimal_text(positional);
    } else {
      text = " takes from " + decimal_text(signature.required_positional_count) + " to " + decimal_text(positional);
    }
    text += " positional arguments but " + decimal_text(given) + (given == 1 ? " was given" : " were given");
    return binding_error(signature, text);
  }

  // Collected rather than reported at once, so that one message can name them all. An unexpected
  // or repeated keyword found anywhere in the dictionary is therefore reported first.
  NameList positional_only_passed;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      std::optional<PyRef> utf8 = keyword_utf8(key);
      std::optional<std::size_t> slot;
      std::string_view name;
      bool positional_only = false;
      if (utf8) {
        char* buffer = nullptr;
        Py_ssize_t length = 0;
        PyBytes_AsStringAndSize(utf8->get(), &buffer, &length);
        // This view points into the bytes held by `utf8`, which end with the iteration. `name` is
        // taken from the signature instead, so it can be stored in the list that outlives the
        // loop.
        const std::string_view wanted(buffer, static_cast<std::size_t>(length));
        for (std::size_t k = 0; k < signature.keyword_only.size() && !slot; ++k) {
          if (signature.keyword_only[k].name == wanted) {
            slot = positional + k;
            name = signature.keyword_only[k].name;
          }
        }
        if (!slot) {
          if (auto index = find_name(signature.positional_names, wanted)) {
            slot = *index;
            name = signature.positional_names[*index];
            positional_only = *index < signature.positional_only_count;
          }
        }
      }
      // Keys that are no str or did not encode also end here, because the lookup was skipped for
      // them.
      if (!slot) {
        String text(" got an unexpected keyword argument '");
        text += display_text(key);
        text += "'";
        return binding_error(signature, text);
      }
      // Tested before the check for a filled slot, so a positional-only parameter passed both ways
      // is reported as positional-only, not as having multiple values.
      if (positional_only) {
        positional_only_passed.push_back(name);
        continue;
      }
      // A positional argument may have filled the slot already: `circle_fit(a, img=b)` finds slot
      // 0 taken.
      if (slots[*slot] != nullptr) {
        String text(" got multiple values for argument '");
        text += name;
        text += "'";
        return binding_error(signature, text);
      }
      slots[*slot] = value;
    }
  }

  if (!positional_only_passed.empty()) {
    String text(" got some positional-only arguments passed as keyword arguments: ");
    text += quoted_name_list(positional_only_passed);
    return binding_error(signature, text);
  }

  if (given < signature.required_positional_count) {
    NameList missing;
    for (std::size_t i = 0; i < signature.required_positional_count; ++i) {
      // Keywords may have filled slots beyond `given`, so the slots decide and not the count.
      // `circle_fit(a, radius=3)` has slots 0 and 2 filled and reports `initial_guess` and
      // `search_space`.
      if (slots[i] == nullptr) missing.push_back(signature.positional_names[i]);
    }
    if (!missing.empty()) return binding_error(signature, missing_message("positional", missing));
  }

  // Keyword-only slots start after all positional ones, hence the offset. Optional ones may stay
  // null, and the caller has to expect that.
  NameList missing_keywords;
  for (std::size_t k = 0; k < signature.keyword_only.size(); ++k) {
    if (signature.keyword_only[k].required && slots[positional + k] == nullptr) {
      missing_keywords.push_back(signature.keyword_only[k].name);
    }
  }
  if (!missing_keywords.empty()) return binding_error(signature, missing_message("keyword", missing_keywords));
  return succeeded();
}

}  // namespace ringspot
