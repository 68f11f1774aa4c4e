#!/usr/bin/python3 -I
# A long-lived endpoint worker for tests, started by the service in place of
# the repository worker: it connects back, attaches with its handler token and
# a port of its own, answers framed requests, serves tunnels on its port, and
# announces that it is idle after a quiet while. What it sees goes to a report
# file next to it, one line per event.
#
# argv: stub OPTION ADDRESS PORT ID ; settings in <stub>.conf: "gen=DIR", "idle=SECONDS",
# "cancels=ignore" (a cancel gets no final status), "jobs=progress" (a job on a tunnel gets one
# progress record of a whole disk 1 and the tunnel closes)
import os
import select
import socket
import struct
import sys
import time

here = os.path.dirname(os.path.abspath(sys.argv[0]))
conf = dict(line.strip().split("=", 1) for line in open(os.path.join(here, "endpoint_stub.conf")) if "=" in line)
sys.path.insert(0, conf["gen"])
import PrimaryProtocol_pb2 as P  # noqa: E402

report = open(os.path.join(here, "endpoint_stub.report"), "a", buffering=1)


def note(text):
    report.write(text + "\n")


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def frame(message):
    body = message.SerializePartialToString()
    return varint(len(body)) + body


def take_frame(buf):
    """(message bytes, rest) or (None, buf) while incomplete."""
    n = shift = i = 0
    while i < len(buf):
        b = buf[i]
        n |= (b & 0x7F) << shift
        i += 1
        if not b & 0x80:
            if len(buf) - i < n:
                return None, buf
            return buf[i:i + n], buf[i + n:]
        shift += 7
    return None, buf


def status(rid, state, code=None, repo=None):
    s = P.Status()
    s.id = rid
    s.state = state
    if code is not None:
        s.code = code
    if repo is not None:
        s.repository_content.repository_id = repo
    return frame(s)


option, address, port, rid = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
idle_after = float(conf.get("idle", "2"))
note("start %s %s" % (option, rid))
token = bytes(int(x, 16) for x in os.environ.get("QM_HANDLER_TOKEN", "").split(":") if x)

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
time.sleep(float(conf.get("attach_delay", "0")))
service = socket.create_connection((address, port))
attach = P.Request()
attach.id = rid
attach.type = 15
attach.flags = listener.getsockname()[1]
attach.token = token
service.sendall(frame(attach))

inbox = b""
tunnels = {}  # socket -> [buffer, request seen]
last = time.time()
while True:
    socks = [service, listener] + list(tunnels)
    ready, _, _ = select.select(socks, [], [], 0.1)
    for s in ready:
        if s is listener:
            conn, _ = listener.accept()
            tunnels[conn] = [b"", False]
            continue
        data = s.recv(65536)
        last = time.time()
        if s is service:
            if not data:
                note("service closed")
                sys.exit(0)
            inbox += data
            while True:
                body, inbox = take_frame(inbox)
                if body is None:
                    break
                req = P.Request()
                req.ParseFromString(body)
                note("request %d %s" % (req.type, req.id))
                if req.type == 1:
                    if conf.get("cancels") != "ignore":
                        service.sendall(status(req.id, 5))
                elif req.type == 32:
                    service.sendall(status(req.id, 2, repo=conf.get("rename", "renamed-repo")))
                    service.sendall(status(req.id, 3))
                elif req.type == 40:
                    service.sendall(status(req.id, 3))
                else:
                    service.sendall(status(req.id, 4, code=99))
            continue
        state = tunnels[s]
        if not data:
            note("tunnel closed")
            del tunnels[s]
            s.close()
            continue
        state[0] += data
        if not state[1]:
            body, rest = take_frame(state[0])
            if body is None:
                continue
            req = P.Request()
            req.ParseFromString(body)
            note("tunnel %d %s" % (req.type, req.id))
            if conf.get("jobs") == "progress" and 16 <= req.type <= 19:
                # u32 disk, u64 total, done, transferred, 0, wire bytes, position, u16 port,
                # status, u8 state: 8 of 8 sectors moved.
                s.sendall(struct.pack("<IQQQQQQHHB", 1, 8, 8, 8, 0, 4096, 8, 0, 0, 0))
                del tunnels[s]
                s.close()
                continue
            state[1] = True
            state[0] = rest
            s.sendall(b"TUNNEL:" + req.id.encode() + b":")
        if state[0]:
            s.sendall(state[0])
            state[0] = b""
    if not tunnels and time.time() - last > idle_after:
        note("idle")
        service.sendall(status("idle", 7))
        last = time.time()
