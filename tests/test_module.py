"""The module object as Python sees it: its attributes, the function's
signature, re-import and the refusal of subinterpreters."""

import inspect
import sys

import pytest

import ringspot
from support import run_fresh


def test_module_surface():
    assert ringspot.__doc__ == ""
    assert ringspot.__all__ == ["circle_fit"]
    public = {name for name in vars(ringspot) if not name.startswith("__")}
    assert public == {"circle_fit"}
    assert ringspot.__file__.endswith(".abi3.so")


def test_function_signature():
    fit = ringspot.circle_fit
    assert fit.__doc__ is None
    assert fit.__text_signature__ == "(img, initial_guess, radius, search_space)"
    assert fit.__name__ == fit.__qualname__ == "circle_fit"
    assert fit.__module__ == "ringspot"
    assert fit.__self__ is ringspot
    parameters = inspect.signature(fit).parameters
    assert list(parameters) == ["img", "initial_guess", "radius", "search_space"]
    for parameter in parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


def test_reimport_returns_the_cached_module():
    first = ringspot
    first.marker_set_by_test = 1
    try:
        for _ in range(3):
            del sys.modules["ringspot"]
            import ringspot as again

            assert again is first
            assert again.__all__ == ["circle_fit"]
            assert again.marker_set_by_test == 1
    finally:
        sys.modules["ringspot"] = first
        del first.marker_set_by_test


def test_import_does_not_touch_numpy():
    child = run_fresh(
        """
        import sys
        import ringspot
        print("numpy" in sys.modules)
        """
    )
    assert child.stdout.strip() == "False"


def subinterpreter_import(report):
    """Code for run_in_subinterp: tries the import and appends the outcome to `report`."""
    return (
        "try:\n"
        "    import ringspot\n"
        "    result = 'imported'\n"
        "except ImportError as error:\n"
        "    result = 'ImportError: ' + str(error)\n"
        f"with open({str(report)!r}, 'a') as out:\n"
        "    out.write(result)\n"
    )


@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
def test_a_second_interpreter_is_refused(tmp_path, main_first):
    pytest.importorskip("_testcapi")
    report = tmp_path / "report.txt"
    child = run_fresh(
        f"""
        import _testcapi
        if {main_first}:
            import ringspot
        _testcapi.run_in_subinterp({subinterpreter_import(report)!r})
        if not {main_first}:
            try:
                import ringspot
                print("imported")
            except ImportError as error:
                print("ImportError: " + str(error))
        """
    )
    sub_outcome = report.read_text()
    main_outcome = "imported" if main_first else child.stdout.strip()
    # The main interpreter is kept in both orders: a subinterpreter is refused
    # even when it comes first.
    assert sub_outcome.startswith("ImportError:") and "subinterpreters" in sub_outcome, sub_outcome
    assert main_outcome == "imported", main_outcome


# An isolated subinterpreter (the default of create()) refuses single-phase
# modules, on 3.12 only after running the module's entry.
ISOLATED_SUBINTERPRETER_CHILD = """
try:
    import _interpreters as interpreters  # 3.13 on
except ImportError:
    import _xxsubinterpreters as interpreters  # 3.12
import numpy as np

def import_in_subinterpreter(destroy):
    sub = interpreters.create()
    interpreters.run_string(sub, {sub_code!r})
    if destroy:
        interpreters.destroy(sub)

import_in_subinterpreter({destroy})
import ringspot
print("main", ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 1, 1))
import_in_subinterpreter(True)
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated subinterpreters came with CPython 3.12")
@pytest.mark.parametrize("destroy", [True, False], ids=["subinterpreter destroyed", "subinterpreter kept"])
def test_a_refused_isolated_subinterpreter_leaves_the_main_interpreter_free(tmp_path, destroy):
    report = tmp_path / "report.txt"
    sub_code = subinterpreter_import(report) + "    out.write('\\n')\n"
    child = run_fresh(ISOLATED_SUBINTERPRETER_CHILD.format(sub_code=sub_code, destroy=destroy), check=False)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["main (1, 1)"]
    # Refused before and after the main interpreter loaded it.
    outcomes = report.read_text().splitlines()
    assert len(outcomes) == 2, outcomes
    for outcome in outcomes:
        assert outcome.startswith("ImportError:") and "subinterpreters" in outcome, outcomes
