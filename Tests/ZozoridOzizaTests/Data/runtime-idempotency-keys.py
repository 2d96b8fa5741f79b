#!/usr/bin/env python3
# Writes runtime-idempotency-keys.txt: runtime idempotency keys computed here, apart from the C++
# code, for the key tests to compare with. Each line: label, tab, fields (each "t:" text or "u:"
# decimal unsigned 64-bit integer, separated by "|"; "-" for no fields), tab, expected key.
import hashlib
import struct

CASES = [
    ("CORVANE-AGENT-BOOTSTRAP-V1", [("t", "0123456789abcdef0123456789abcdef"), ("t", "CODEX")]),
    ("CORVANE-AGENT-BOOTSTRAP-V1", [("t", "0123456789abcdef0123456789abcdef"), ("t", "OLLAMA_BETA")]),
    ("CORVANE-CREATE-REQUEST-V1", [("t", "ffeeddccbbaa99887766554433221100"), ("t", "Equipo Núcleo"),
                                   ("t", "0123456789abcdef0123456789abcdef")]),
    ("CORVANE-CREATE-REQUEST-V1", [("t", "ffeeddccbbaa99887766554433221101"), ("t", "Equipo Núcleo"),
                                   ("t", "0123456789abcdef0123456789abcdef")]),
    ("CORVANE-BOOTSTRAP-REQUEST-V1", [("t", "general"), ("t", "0123456789abcdef0123456789abcdef")]),
    ("CORVANE-LOCAL-AGENT-ADD-V1", [("t", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), ("t", "0123456789abcdef0123456789abcdef"),
                                    ("t", "CLAUDE")]),
    ("CORVANE-INVITED-LOCAL-AGENT-V1", [("t", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
                                        ("t", "0123456789abcdef0123456789abcdef"), ("t", "CODEX")]),
    ("CORVANE-INVITATION-CREATE-V1", [("t", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), ("u", "1800003600")]),
    ("CORVANE-ROSTER-REMOVE-V1", [("t", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), ("t", "0123456789abcdef0123456789abcdef"),
                                  ("u", "18446744073709551615")]),
    ("CORVANE-ROSTER-REMOVE-V1", [("t", ""), ("t", "ab"), ("u", "0")]),
    ("CORVANE-CREATE-REQUEST-V1", []),
]


def field_bytes(kind, text):
    if kind == "t":
        return text.encode("utf-8")
    return struct.pack(">Q", int(text))


def key(label, fields):
    data = label.encode("utf-8") + b"\x00"
    for kind, text in fields:
        value = field_bytes(kind, text)
        data += struct.pack(">Q", len(value)) + value
    return hashlib.sha256(data).hexdigest()


with open("runtime-idempotency-keys.txt", "w", encoding="utf-8") as out:
    for label, fields in CASES:
        written = "|".join(kind + ":" + text for kind, text in fields) if fields else "-"
        out.write(label + "\t" + written + "\t" + key(label, fields) + "\n")
