#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz programs into corpus/<program>/ (run from anywhere).

Each seed starts with the choice bytes its program reads first (see the program's source).
Partition seeds are real tables written by sfdisk and sgdisk."""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(program, name, data):
    folder = os.path.join(HERE, "corpus", program)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, wire, payload):
    key = varint(number << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def request(rid, rtype, extra=b""):
    return field(1, 2, rid) + field(2, 0, rtype) + extra


def frame(body):
    return varint(len(body)) + body


# Framing: choice bytes (read step, pre-authorisation cap), then frames.
job = request(b"3f2a9c1e-0b7d-4e55-9a61-2c8d4f0e7b13", 16,
              field(3, 0, 0x10) + field(9, 2, field(1, 0, 1) + field(2, 2, b"disk1")))
put("fuzz_framing", "one_request", b"\x00\x01" + frame(request(b"r-1", 0)))
put("fuzz_framing", "pieces", b"\x03\x00" + frame(job) + frame(request(b"r-2", 15, field(4, 2, b"t" * 64))))

# Requests: choice (bit 0 loopback, bit 1 sign), then one frame.
put("fuzz_request", "ping", b"\x00" + frame(request(b"r-1", 0)))
put("fuzz_request", "signed_job", b"\x02" + frame(job))
execute = request(b"x-1", 2, field(16, 2, field(1, 2, b"/bin/echo") + field(2, 2, b"hi")))
put("fuzz_request", "signed_execute", b"\x03" + frame(execute))
java = field(5, 2, field(5, 2, field(1, 2, b"e") + field(2, 2, b"tool.jar") + field(3, 2, b"-Xmx512m")))
put("fuzz_request", "java_endpoint", b"\x02" + frame(request(b"j-1", 16, java)))

# Settings files.
put("fuzz_settings", "logging", b"# service\n[logging]\ndebug = 1\nsources=255\n\n[security]\nallow_unauthenticated=0\n")
put("fuzz_settings", "crlf", b"[logging]\r\nmax_chunk_size\t=\t0 \r\n")

# Handshake: choice (bit 7 connecting side, low bits read step), token length - 1, then the
# listener's input (a handshake packet with a 16-byte token of 'k') or the connecting side's
# (the 28-byte answer).
token = b"k" * 16
hello = struct.pack(">IHHQ", (1 << 29) | (26 + len(token)), 1, len(token), 4000000) + b"\x00" * 10 + token
put("fuzz_channel_handshake", "listener", b"\x00\x0f" + hello)
put("fuzz_channel_handshake", "listener_pieces", b"\x05\x0f" + hello)
done = struct.pack(">IQQQ", (14 << 28) | 28, 0, 0, 0)
put("fuzz_channel_handshake", "connector", b"\x80\x0f" + done)


# Packets: read step, then packets.
def packet(command, sequence, index, payload, metadata=b"", zero=False):
    word = (command << 29) | (26 + len(metadata) + len(payload)) | ((1 << 25) if zero else 0)
    return struct.pack(">IQQIH", word, sequence, index, len(payload), len(metadata)) + metadata + payload


def entry(name, value):
    return struct.pack(">HB", 3 + len(name) + len(value), len(name)) + name + value


md5 = entry(b"md5", b"\x11" * 16)
stream = (packet(0, 1, 0, b"\xab" * 4096, md5) + struct.pack(">I", 0x4000001A) + b"\x00" * 22 +
          packet(0, 2, 8, b"\x00" * 512, zero=True) + packet(3, 3, 16, b"\xcd" * 1000))
put("fuzz_channel_packet", "blocks", b"\x00" + stream)
put("fuzz_channel_packet", "blocks_pieces", b"\x07" + stream)
put("fuzz_channel_packet", "empty_finish", b"\x00" + struct.pack(">I", 0x6000001A) + b"\x00" * 22)

# Partitions: choice (window and GPT sealing), zero sectors behind / 8, then the image.
with tempfile.TemporaryDirectory() as tmp:
    mbr = os.path.join(tmp, "mbr.img")
    with open(mbr, "wb") as f:
        f.truncate(64 * 1024)
    table = ("label: dos\nlabel-id: 0x0f0e0d0c\nstart=4, size=20, type=83\nstart=30, size=90, type=5\n"
             "start=34, size=10, type=83\nstart=50, size=10, type=82\n")
    subprocess.run(["sfdisk", "-q", mbr], input=table.encode(), check=True, stdout=subprocess.DEVNULL)
    gpt = os.path.join(tmp, "gpt.img")
    with open(gpt, "wb") as f:
        f.truncate(60 * 1024)
    subprocess.run(["sgdisk", "-S", "8", "-n", "1:6:20", "-n", "2:21:40",
                    "-U", "8a1c1e55-7d3b-4c2a-9e0f-112233445566",
                    "-u", "1:0b7d2c8d-4f0e-4e55-9a61-3f2a9c1e7b13",
                    "-u", "2:6a0c9e1f-5d2b-4a33-8c71-0e9d8c7b6a59", gpt], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(mbr, "rb") as f:
        image = f.read()
    # The tail past sector 60 is zeros: the program adds it (8 x 8 sectors).
    put("fuzz_partition", "mbr_extended", b"\x03\x08" + image[:60 * 512])
    with open(gpt, "rb") as f:
        image = f.read()
    put("fuzz_partition", "gpt", b"\x03\x00" + image)
    put("fuzz_partition", "gpt_window_1", b"\x00\x00" + image)
