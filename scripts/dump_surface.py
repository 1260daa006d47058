"""Print the Python-visible surface of the installed `voq` module.

Every module and `Array` name with its text signature and docstring, then the
stub records the extension exports, one per line. Two dumps taken
before and after a refactoring must be identical.
"""

import ctypes
import sys

import voq


def describe(owner, prefix):
    lines = []
    for name in sorted(dir(owner)):
        item = getattr(owner, name, None)
        lines.append(f"{prefix}{name} type={type(item).__name__}")
        lines.append(f"  sig={getattr(item, '__text_signature__', None)!r}")
        lines.append(f"  doc={getattr(item, '__doc__', None)!r}")
    return lines


def records():
    lib = ctypes.CDLL(voq.__file__)
    count = ctypes.c_size_t.in_dll(lib, "voq_introspection_record_count").value
    table = ctypes.POINTER(ctypes.c_char_p).in_dll(lib, "voq_introspection_records")
    out = [table[i].decode() for i in range(count)]
    assert table[count] is None, "the record list must end with a null pointer"
    return out


def main():
    lines = [f"__all__={voq.__all__!r}", f"module doc={voq.__doc__!r}"]
    lines += describe(voq, "voq.")
    lines += describe(voq.Array, "voq.Array.")
    lines += records()
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
