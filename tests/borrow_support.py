"""Another participant in the shared borrow registry, played through ctypes:
the table the registry publishes on NumPy's array module and a participant
that takes and gives back borrows through it. The test modules use it, and so
do the children they start (after putting this folder on sys.path)."""

import ctypes
import sys

import numpy as np

from ringspot import circle_fit

ATTR = "_SHARED_BORROW_API"
ACQUIRE = ctypes.PYFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)


class Table(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint64),
        ("registry", ctypes.c_void_p),
        ("acquire_read", ACQUIRE),
        ("acquire_write", ACQUIRE),
        ("release_read", RELEASE),
        ("release_write", RELEASE),
    ]


def array_module():
    major = int(np.__version__.split(".")[0])
    return sys.modules["numpy._core.multiarray" if major >= 2 else "numpy.core.multiarray"]


class Participant:
    """Another extension module's side of the protocol."""

    def __init__(self):
        try:
            circle_fit(np.zeros((1, 1), np.uint8), (0, 0), 0, 0)  # the registry exists after a call
        except BaseException:
            pass  # a failure in the search comes after the borrow
        capsule = getattr(array_module(), ATTR)
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        self.table = Table.from_address(get_pointer(capsule, ATTR.encode()))

    def acquire_read(self, array):
        return self.table.acquire_read(self.table.registry, array)

    def acquire_write(self, array):
        return self.table.acquire_write(self.table.registry, array)

    def release_read(self, array):
        self.table.release_read(self.table.registry, array)

    def release_write(self, array):
        self.table.release_write(self.table.registry, array)


# Lines of child scripts that play a foreign participant. INSTALL_TABLE wraps
# the script's `table` (a Table) in a capsule of the registry's name and
# installs it; CALL_TWICE then imports ringspot and prints what two calls give.
INSTALL_TABLE = """
capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
name = ctypes.c_char_p(ATTR.encode())  # the capsule keeps this pointer, not a copy
capsule = capsule_new(ctypes.addressof(table), name, None)
setattr(array_module(), ATTR, capsule)
"""
CALL_TWICE = """
import ringspot
for attempt in range(2):
    try:
        print("result", ringspot.circle_fit(np.zeros((3, 4), np.uint8), (1, 1), 0, 0))
    except BaseException as error:
        print(type(error).__name__, "|", error)
"""
