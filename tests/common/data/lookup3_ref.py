# Reference lookup3 hashlittle2 that reads whole little-endian words (the
# published aligned form); prints "len pc pb c b" for lengths 0-25 of a fixed
# byte pattern under several seed pairs.
M = 0xFFFFFFFF

def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M

def mix(a, b, c):
    a = (a - c) & M; a ^= rot(c, 4);  c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 6);  a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 8);  b = (b + a) & M
    a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 4);  b = (b + a) & M
    return a, b, c

def final(a, b, c):
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return a, b, c

def hashlittle2(data, pc, pb):
    n = len(data)
    a = b = c = (0xdeadbeef + n + pc) & M
    c = (c + pb) & M
    if n == 0:
        return c, b
    padded = data + bytes((12 - n % 12) % 12)
    words = [int.from_bytes(padded[i:i + 4], 'little') for i in range(0, len(padded), 4)]
    i = 0
    while n > 12:
        a = (a + words[i]) & M; b = (b + words[i + 1]) & M; c = (c + words[i + 2]) & M
        a, b, c = mix(a, b, c)
        n -= 12; i += 3
    a = (a + words[i]) & M; b = (b + words[i + 1]) & M; c = (c + words[i + 2]) & M
    a, b, c = final(a, b, c)
    return c, b

pattern = bytes((i * 37 + 11) & 0xFF for i in range(25))
for pc, pb in [(0, 0), (1, 0), (0, 1), (0xdeadbeef, 0x12345678)]:
    for n in range(26):
        c, b = hashlittle2(pattern[:n], pc, pb)
        print(n, pc, pb, c, b)
