"""Suite-wide settings and fixtures: the `slow` mark, the Hypothesis profiles
and `other`, another participant in the shared borrow registry.

RINGSPOT_HYPOTHESIS_PROFILE picks the profile: "default" (the suite's own, a
few hundred examples in all) or "thorough" (many times more, for a long run
by hand). The suite runs its slow tests too; `-m "not slow"` leaves them out.
"""

import os

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long-running soak tests (run by the suite; deselect with -m 'not slow')")


@pytest.fixture
def other():
    """Another participant in the shared borrow registry (borrow_support.py)."""
    from borrow_support import Participant  # imports ringspot: only for the tests that ask

    return Participant()


try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests skip themselves without Hypothesis
    pass
else:
    common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow], print_blob=True)
    settings.register_profile("default", max_examples=60, **common)
    settings.register_profile("thorough", max_examples=2000, **common)
    settings.load_profile(os.environ.get("RINGSPOT_HYPOTHESIS_PROFILE", "default"))
