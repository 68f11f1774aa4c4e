#!/usr/bin/python3
"""Writes random serialized instances of every message type of the given .proto files.

Run with /usr/bin/python3 (python3-protobuf). Usage:
  random_messages.py --proto-dir DIR --out DIR [--seed N] [--count N] FILE.proto...
Each instance goes to OUT/<full type name>.<i>.bin. Instances miss required fields now and
then, and carry undeclared fields, declared numbers with the wrong wire type and enum values
outside their range, at every nesting level.
"""
import argparse
import importlib
import os
import random
import re
import subprocess
import sys
import tempfile

from google.protobuf.descriptor import FieldDescriptor as FD

MAX_DEPTH = 4


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def tag(number, wire):
    return varint((number << 3) | wire)


def rand_text(rnd):
    alphabet = "abcXYZ019 ._-/\\\"äöü€中文"
    return "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 12)))


def rand_bytes(rnd):
    return bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 12)))


def rand_uint(rnd, bits):
    pick = rnd.random()
    if pick < 0.2:
        return 0
    if pick < 0.4:
        return (1 << bits) - 1
    return rnd.getrandbits(rnd.randint(1, bits))


def scalar(rnd, field):
    t = field.type
    if t == FD.TYPE_STRING:
        return rand_text(rnd)
    if t == FD.TYPE_BYTES:
        return rand_bytes(rnd)
    if t == FD.TYPE_UINT32:
        return rand_uint(rnd, 32)
    if t == FD.TYPE_UINT64:
        return rand_uint(rnd, 64)
    if t == FD.TYPE_BOOL:
        return rnd.random() < 0.5
    if t == FD.TYPE_ENUM:
        return rnd.choice(field.enum_type.values).number
    raise ValueError("unexpected field type %d in %s" % (t, field.full_name))


def stray_bytes(rnd, descriptor):
    """Fields the message does not accept: undeclared numbers, wrong wire types, bad enums."""
    declared = {f.number: f for f in descriptor.fields}
    out = bytearray()
    for _ in range(rnd.randint(1, 3)):
        kind = rnd.random()
        if kind < 0.4:
            number = max(declared or [0]) + rnd.randint(1, 40)
            gaps = [n for n in range(1, max(declared or [1])) if n not in declared]
            if gaps and rnd.random() < 0.5:
                number = rnd.choice(gaps)
            wire = rnd.choice([0, 1, 2, 5])
            if wire == 0:
                out += tag(number, 0) + varint(rand_uint(rnd, 64))
            elif wire == 1:
                out += tag(number, 1) + rand_bytes_fixed(rnd, 8)
            elif wire == 5:
                out += tag(number, 5) + rand_bytes_fixed(rnd, 4)
            else:
                payload = rand_bytes(rnd)
                out += tag(number, 2) + varint(len(payload)) + payload
        elif kind < 0.7 and declared:
            field = rnd.choice(list(declared.values()))
            if field.type in (FD.TYPE_STRING, FD.TYPE_BYTES, FD.TYPE_MESSAGE):
                out += tag(field.number, 0) + varint(rand_uint(rnd, 32))
            else:
                payload = rand_bytes(rnd)
                out += tag(field.number, 2) + varint(len(payload)) + payload
        else:
            enums = [f for f in descriptor.fields if f.type == FD.TYPE_ENUM]
            if enums:
                field = rnd.choice(enums)
                top = max(v.number for v in field.enum_type.values)
                out += tag(field.number, 0) + varint(rnd.randint(top + 1, top + 100000))
    return bytes(out)


def rand_bytes_fixed(rnd, n):
    return bytes(rnd.getrandbits(8) for _ in range(n))


def fill(rnd, msg, depth):
    for field in msg.DESCRIPTOR.fields:
        is_msg = field.type == FD.TYPE_MESSAGE
        if field.label == FD.LABEL_REPEATED:
            n = rnd.randint(0, 3) if (not is_msg or depth < MAX_DEPTH) else 0
            target = getattr(msg, field.name)
            for _ in range(n):
                if is_msg:
                    fill(rnd, target.add(), depth + 1)
                else:
                    target.append(scalar(rnd, field))
            continue
        chance = 0.9 if field.label == FD.LABEL_REQUIRED else 0.5
        if is_msg and depth >= MAX_DEPTH:
            chance = 0.0
        if rnd.random() >= chance:
            continue
        if is_msg:
            sub = getattr(msg, field.name)
            sub.SetInParent()
            fill(rnd, sub, depth + 1)
        else:
            setattr(msg, field.name, scalar(rnd, field))
    if rnd.random() < 0.35:
        msg.MergeFromString(stray_bytes(rnd, msg.DESCRIPTOR))


def all_types(file_descriptor):
    def walk(d):
        yield d
        for n in d.nested_types:
            yield from walk(n)
    for d in file_descriptor.message_types_by_name.values():
        yield from walk(d)


def message_class(module, descriptor):
    names = []
    d = descriptor
    while d is not None:
        names.append(d.name)
        d = d.containing_type
    cls = module
    for name in reversed(names):
        cls = getattr(cls, name)
    return cls


def with_imports(proto_dir, files):
    """The given files and every file they import, directly or not."""
    seen = []
    todo = [os.path.basename(f) for f in files]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.append(name)
        with open(os.path.join(proto_dir, name), encoding="utf-8") as f:
            todo += re.findall(r'^\s*import\s+(?:public\s+)?"([^"]+)"\s*;', f.read(), re.M)
    return sorted(seen)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proto-dir", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=10)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()

    rnd = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as gen:
        protos = with_imports(args.proto_dir, args.files)
        subprocess.run(["protoc", "-I", args.proto_dir, "--python_out=" + gen] +
                       [os.path.join(args.proto_dir, p) for p in protos], check=True)
        sys.path.insert(0, gen)
        for name in args.files:
            module = importlib.import_module(os.path.splitext(os.path.basename(name))[0] + "_pb2")
            for descriptor in all_types(module.DESCRIPTOR):
                cls = message_class(module, descriptor)
                for i in range(args.count):
                    msg = cls()
                    fill(rnd, msg, 0)
                    path = os.path.join(args.out, "%s.%d.bin" % (descriptor.full_name, i))
                    with open(path, "wb") as f:
                        f.write(msg.SerializePartialToString())
    return 0


if __name__ == "__main__":
    sys.exit(main())
