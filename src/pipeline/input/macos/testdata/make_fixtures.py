#!/usr/bin/env python3
"""Writes the fixtures of apps_input_test.cpp and crash_summary_test.cpp.

Run from this folder: python3 make_fixtures.py. Info.plist files come in the
XML and the binary form of Python's plistlib; the diagnostic reports are a
JSON header line followed by a JSON (".ips") or text (".panic") body, as
macOS writes them.
"""
import json
import plistlib

ZWSP = "\u200b"


def write_plist(name, value):
    with open(name + ".xml.plist", "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_XML)
    with open(name + ".bin.plist", "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)


write_plist("app_full", {
    "CFBundleDisplayName": "Full App",
    "CFBundleName": "FullName",
    "CFBundleShortVersionString": "2.1",
    "CFBundleVersion": "210",
    "CFBundleIdentifier": "com.example.full",
    "CFBundleExecutable": "Full",
})
write_plist("app_v22", {
    "CFBundleDisplayName": "Full App",
    "CFBundleShortVersionString": "2.2",
    "CFBundleVersion": "210",
    "CFBundleIdentifier": "com.example.full",
    "CFBundleExecutable": "Full",
})
write_plist("app_build211", {
    "CFBundleDisplayName": "Full App",
    "CFBundleShortVersionString": "2.1",
    "CFBundleVersion": "211",
    "CFBundleIdentifier": "com.example.full",
    "CFBundleExecutable": "Full",
})
write_plist("app_renamed", {
    "CFBundleDisplayName": "Renamed App",
    "CFBundleShortVersionString": "2.1",
    "CFBundleVersion": "210",
    "CFBundleIdentifier": "com.example.full",
    "CFBundleExecutable": "Full",
})
# Only a bundle name, the same version twice: build stays empty.
write_plist("app_plain", {
    "CFBundleName": "Plain",
    "CFBundleVersion": "1.0",
    "CFBundleShortVersionString": "1.0",
})
# Nothing but white space and format characters around the texts, and a
# name of 300 bytes of two-byte characters.
write_plist("app_texts", {
    "CFBundleDisplayName": ZWSP + ZWSP + "\u00e9" * 150 + "\n\n",
    "CFBundleShortVersionString": "\u200e 3.0 \u200f",
    "CFBundleIdentifier": ZWSP + "com.example.texts\n",
})
write_plist("ios_ipad", {
    "CFBundleDisplayName": "Pad Game",
    "CFBundleShortVersionString": "5.0",
    "UIDeviceFamily": [1, 2],
})
write_plist("ios_iphone", {
    "CFBundleDisplayName": "Phone Game",
    "CFBundleShortVersionString": "5.0",
    "UIDeviceFamily": [1],
})
write_plist("ios_none", {
    "CFBundleDisplayName": "Old Game",
    "CFBundleShortVersionString": "1.0",
})
# No name at all: the bundle folder's name is used.
write_plist("app_noname", {"CFBundleShortVersionString": "1.0"})
write_plist("not_a_dict", ["CFBundleName", "x"])


def write_report(name, header, body):
    with open(name, "w", encoding="utf-8") as f:
        f.write(json.dumps(header) + "\n")
        f.write(body if isinstance(body, str) else json.dumps(body, indent=2))


frames = []
for i in range(20):
    if i % 2 == 0:
        frames.append({"imageIndex": 0, "imageOffset": 4096 + i, "symbol": "func%d" % i})
    else:
        frames.append({"imageIndex": 1, "imageOffset": 0xABC0 + i})
write_report("crash.ips", {
    "app_name": "Demo", "timestamp": "2024-03-01 10:20:30.00 +0100", "app_version": "1.2",
    "bug_type": "309", "os_version": "macOS 14.3 (23D56)", "bundleID": "com.example.demo",
    "incident_id": "8B2F0A4C-1111-2222-3333-444455556666", "name": "Demo",
}, {
    "procName": "Demo",
    "bundleInfo": {"CFBundleShortVersionString": "1.2.3", "CFBundleIdentifier": "com.example.demo"},
    "exception": {"type": "EXC_BAD_ACCESS", "signal": "SIGSEGV"},
    "termination": {"namespace": "SIGNAL", "code": 9, "flags": 0},
    "faultingThread": 0,
    "threads": [{"triggered": True, "frames": frames}, {"frames": [{"imageIndex": 0, "symbol": "idle"}]}],
    "usedImages": [{"name": "Demo"}, {"name": "libsystem_kernel.dylib"}],
})
write_report("fallback.ips", {"bug_type": "309", "name": "Fallback", "timestamp": "2024-03-01 10:20:30.000 +0100"}, {
    "faultingThread": 7,
    "termination": {"namespace": "CODESIGNING", "code": "Invalid Page"},
    "threads": [
        {"frames": [{"imageIndex": 0, "symbol": "not-this"}]},
        {"triggered": True, "frames": [{"imageIndex": -1, "imageOffset": 255}, {"imageIndex": 5, "symbol": "s"}]},
    ],
    "usedImages": [{"name": "Fallback"}],
})
write_report("jetsam.ips", {"bug_type": "298", "timestamp": "2024-03-01 10:20:30.00 -0500", "is_simulated": 1}, {
    "largestProcess": "Safari",
    "processes": [
        {"name": "mds", "reason": "per-process-limit"},
        {"name": "idle", "reason": ""},
        {"name": "com.apple.Virtualization.VirtualMachine", "reason": "vm-pageshortage"},
        {"name": "Safari", "reason": "highwater"},
    ],
})
write_report("kernel.panic", {"bug_type": "210", "timestamp": "2024-03-01 10:20:30.00 +0000"},
             "\n  panic(cpu 0 caller 0xfffffe0012345678): " + "x" * 3000 + "\n\n")
write_report("other.ips", {"bug_type": "999", "name": "<tag> & more"}, {"procName": "Other"})
with open("badheader.ips", "w") as f:
    f.write("not json at all\n{}")
