import pytest

from zelkio import cpp


@pytest.fixture
def debug_log():
    """Turns the debug-log switch on for one test."""
    cpp.set_debug_log(True)
    yield
    cpp.set_debug_log(False)
