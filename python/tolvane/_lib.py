"""Finding libtolvane and declaring its functions for ctypes."""

import ctypes
import ctypes.util
import os
import threading

ENV_VAR = "TOLVANE_LIBRARY"
_NAMES = ("libtolvane.so", "libtolvane.so.1")

c_void_p = ctypes.c_void_p
c_u32 = ctypes.c_uint32
c_i32 = ctypes.c_int32
c_u64 = ctypes.c_uint64



class WriterInfo(ctypes.Structure):
    """TKxWriterInfo: the writer that opened a stream last."""
    _fields_ = [("State", c_i32), ("Reserved", c_i32), ("Pid", ctypes.c_int64), ("Opens", c_u64)]


class ReaderAccount(ctypes.Structure):
    """TKxReaderAccount: a reader's own published account."""
    _fields_ = [("Received", c_u64), ("Lost", c_u64), ("NextSeq", c_u64)]


# name: (result type, argument types)
_SIGNATURES = {
    "kx_OpenRead": (c_void_p, [ctypes.c_char_p]),
    "kx_TailIs": (c_i32, [c_void_p]),
    "kx_CloseRead": (None, [c_void_p]),
    "kx_Read": (c_u32, [c_void_p, c_void_p]),
    "kx_ReadPtr": (c_u32, [c_void_p, ctypes.POINTER(c_void_p)]),
    "kx_Peek": (c_u32, [c_void_p, c_void_p]),
    "kx_PeekPtr": (c_u32, [c_void_p, ctypes.POINTER(c_void_p)]),
    "kx_NodesToRead": (c_u32, [c_void_p]),
    "kx_TailPos": (c_u32, [c_void_p]),
    "kx_HeadPos": (c_u32, [c_void_p]),
    "kx_ResetTail": (None, [c_void_p]),
    "kx_HandleIs": (c_void_p, [c_void_p]),
    "kx_OpenWrite": (c_void_p, [ctypes.c_char_p, c_i32, c_i32]),
    "kx_CloseWrite": (None, [c_void_p]),
    "kx_Write": (c_u32, [c_void_p, c_void_p, c_i32]),
    "kx_WritePos": (c_u32, [c_void_p]),
    "kx_GetParamPtr": (c_void_p, [c_void_p]),
    "kx_TimestampMs": (c_u32, []),
    "kx_WaitForData": (c_u32, [c_void_p, c_i32]),
    "kx_ReadBatch": (c_u32, [c_void_p, c_void_p, c_u32, c_void_p]),
    "kx_LostRecords": (c_u64, [c_void_p]),
    "kx_ItemSize": (c_u32, [c_void_p]),
    "kx_Attach": (c_void_p, [ctypes.c_char_p]),
    "kx_HeaderPtr": (c_void_p, [c_void_p]),
    "kx_CopyHeader": (c_u32, [c_void_p, c_void_p, c_u32]),
    "kx_ReleaseSlot": (c_i32, [c_void_p, c_i32]),
    "kx_RemoveStream": (c_i32, [ctypes.c_char_p]),
    "kx_LastError": (ctypes.c_char_p, []),
    "kx_ReaderAccount": (c_i32, [c_void_p, c_i32, ctypes.POINTER(ReaderAccount)]),
    "kx_OpenWriteNodes": (c_void_p, [ctypes.c_char_p, c_i32, c_i32, c_u32]),
    "kx_WriterState": (c_i32, [c_void_p, ctypes.POINTER(WriterInfo)]),
    "kx_WrittenCount": (c_u64, [c_void_p]),
    "kx_ReadSeq": (c_u64, [c_void_p]),
}


class LibraryNotFoundError(OSError):
    """libtolvane could not be found or loaded; the message lists every place tried."""


def _candidates(path):
    """(description, what to hand to dlopen) in the order they are tried."""
    if path is not None:
        yield "the path given", os.fspath(path)
        return
    env = os.environ.get(ENV_VAR)
    if env:
        yield "$" + ENV_VAR, env
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _NAMES:
        yield "the package folder", os.path.join(here, name)
    found = ctypes.util.find_library("tolvane")
    if found:
        yield "the system search path", found
    for name in _NAMES:
        yield "the system search path", name


def _declare(lib):
    missing = [n for n in _SIGNATURES if not hasattr(lib, n)]
    if missing:
        raise LibraryNotFoundError(
            "%s lacks %s: it is not a libtolvane this package can use" % (lib._name, ", ".join(missing)))
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def open_library(path=None):
    """Loads libtolvane from `path`, or $TOLVANE_LIBRARY, or this package's folder,
    or the system's library search path, in that order (an explicit path or the
    variable, when given, is the only place tried)."""
    tried = []
    for where, target in _candidates(path):
        if os.sep in target and not os.path.exists(target):
            tried.append("%s (%s): no such file" % (target, where))
            continue
        try:
            lib = ctypes.CDLL(target)
        except OSError as e:
            tried.append("%s (%s): %s" % (target, where, e))
            continue
        return _declare(lib)
    raise LibraryNotFoundError(
        "libtolvane not found; tried:\n  " + "\n  ".join(tried) +
        "\nSet %s to the library's path, pass it to tolvane.load_library(), "
        "or copy libtolvane.so into %s." % (ENV_VAR, os.path.dirname(os.path.abspath(__file__))))


_lock = threading.Lock()
_loaded = None


def load_library(path=None):
    """The library every Writer and Reader uses. The first call (or the first
    open) loads it; a later call with another explicit path raises."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = open_library(path)
        elif path is not None and os.path.realpath(os.fspath(path)) != os.path.realpath(_loaded._name):
            raise LibraryNotFoundError(
                "libtolvane is already loaded from %s; cannot switch to %s" % (_loaded._name, path))
        return _loaded


def last_error(lib):
    msg = lib.kx_LastError()
    return msg.decode("utf-8", "replace") if msg else ""
