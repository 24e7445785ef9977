#!/usr/bin/python3
"""Checks blake3_py against the b3sum command: plain hashes across the chunk
and tree boundaries, long outputs, keyed hashes and derive_key."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blake3_py  # noqa: E402

# Lengths around block (64), chunk (1024) and subtree (2^k chunks) edges.
LENGTHS = [0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073,
           4096, 4097, 5120, 5121, 8192, 8193, 16384, 31744, 102400]
OUT_LENGTHS = [1, 16, 32, 64, 65, 131]
KEY = bytes(range(32))
CONTEXTS = ["shadowsocks 2022 session subkey",
            "shadowsocks 2022 identity subkey",
            "proxy-test 2025 session key", ""]


def data_of(n):
    return bytes(i % 251 for i in range(n))


def b3sum(data, *args):
    out = subprocess.run(["b3sum", "--no-names", *args], input=data,
                         capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())


def b3sum_keyed(key, data, length):
    # b3sum --keyed takes the key on stdin, so the data goes through a file.
    import tempfile
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["b3sum", "--no-names", "--keyed", "-l",
                              str(length), f.name], input=key,
                             capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())


def main():
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got.hex()} want {want.hex()}")

    for n in LENGTHS:
        d = data_of(n)
        check(f"hash len={n}", blake3_py.hash(d), b3sum(d))
    for n in (0, 1025, 4097):
        d = data_of(n)
        for ol in OUT_LENGTHS:
            check(f"hash len={n} out={ol}", blake3_py.hash(d, ol),
                  b3sum(d, "-l", str(ol)))
    for n in (0, 65, 2049):
        d = data_of(n)
        check(f"keyed len={n}", blake3_py.keyed_hash(KEY, d, 65),
              b3sum_keyed(KEY, d, 65))
    for ctx in CONTEXTS:
        for n in (0, 48, 64, 1025):
            d = data_of(n)
            for ol in (16, 32, 100):
                check(f"derive ctx={ctx!r} len={n} out={ol}",
                      blake3_py.derive_key(ctx, d, ol),
                      b3sum(d, "--derive-key", ctx, "-l", str(ol)))
    # A fixed value recorded with b3sum, so a broken b3sum cannot agree with us.
    check("derive fixed",
          blake3_py.derive_key("proxy-test 2025 session key", b"key material"),
          bytes.fromhex("e24c741a5272e5b684451b0cdbbbac34"
                        "ac69d83bdb4db6b38ea9a36c8eba869b"))

    for f in failures:
        print("FAIL", f)
    print("blake3 self-test:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
