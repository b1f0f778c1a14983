#!/usr/bin/env python3
"""Writes the property-list fixtures of plist_test.cpp with Python's plistlib.

Run from this folder: python3 make_plists.py. The test builds the same values
in C++ and expects the reader to give them back exactly.
"""
import datetime
import plistlib

sample = {
    "ascii": "plain",
    "unicode": "h\u00e9llo w\u00f6rld \u2713",
    "emoji": "\U0001F600",
    "empty": "",
    "spaces": "  padded  ",
    "markup": "a < b & c > d",
    "int_small": 42,
    "int_byte": 255,
    "int_u16": 65535,
    "int_u32": 4294967295,
    "int_neg": -1,
    "int_big": 2**62,
    "int_min": -2**63,
    "real": 3.25,
    "real_tiny": -0.5e-10,
    "yes": True,
    "no": False,
    # plistlib takes naive datetimes as UTC.
    "date": datetime.datetime(2024, 1, 2, 3, 4, 5),
    "old_date": datetime.datetime(1990, 6, 30, 23, 59, 59),
    "data": bytes(range(256)),
    "empty_data": b"",
    "array": [1, "two", [3.0], {"four": 4}],
    "nested": {"a": {"b": {"c": []}}},
    "shared_1": "shared text",
    "shared_2": "shared text",
}

# More than 255 objects and a string longer than 255 bytes: two-byte
# references and offsets, and lengths written as integers.
large = {
    "numbers": list(range(300)),
    "long": "x" * 1000,
    "keys": {"k%03d" % i: i for i in range(100)},
}

for name, value in (("sample", sample), ("large", large)):
    with open(name + ".bplist", "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=True)
    with open(name + ".xml", "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_XML, sort_keys=True)
