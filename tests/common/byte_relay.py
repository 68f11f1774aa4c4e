"""Relays the bytes of one TCP connection to 127.0.0.1:PORT and back.

Usage: byte_relay.py TARGET_PORT. Prints the port it listens on, serves one
connection, and exits when both directions have ended.
"""
import selectors
import socket
import sys


def main():
    target = int(sys.argv[1])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    listener.close()
    upstream = socket.create_connection(("127.0.0.1", target))
    peers = {client: upstream, upstream: client}
    sel = selectors.DefaultSelector()
    for s in peers:
        sel.register(s, selectors.EVENT_READ)
    open_dirs = 2
    while open_dirs:
        for key, _ in sel.select():
            src = key.fileobj
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if data:
                peers[src].sendall(data)
                continue
            sel.unregister(src)
            try:
                peers[src].shutdown(socket.SHUT_WR)
            except OSError:
                pass
            open_dirs -= 1
    client.close()
    upstream.close()


if __name__ == "__main__":
    main()
