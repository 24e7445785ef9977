"""BLAKE3 in pure Python for the test peers: hash, keyed hash and derive_key,
with extendable output. Slow (a few hundred KB/s) but the peers only hash keys,
salts and session ids."""

_MASK = 0xFFFFFFFF

_IV = (
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19,
)
_PERM = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)

CHUNK_START = 1 << 0
CHUNK_END = 1 << 1
PARENT = 1 << 2
ROOT = 1 << 3
KEYED_HASH = 1 << 4
DERIVE_KEY_CONTEXT = 1 << 5
DERIVE_KEY_MATERIAL = 1 << 6

BLOCK_LEN = 64
CHUNK_LEN = 1024


def _g(s, a, b, c, d, mx, my):
    s[a] = (s[a] + s[b] + mx) & _MASK
    x = s[d] ^ s[a]
    s[d] = ((x >> 16) | (x << 16)) & _MASK
    s[c] = (s[c] + s[d]) & _MASK
    x = s[b] ^ s[c]
    s[b] = ((x >> 12) | (x << 20)) & _MASK
    s[a] = (s[a] + s[b] + my) & _MASK
    x = s[d] ^ s[a]
    s[d] = ((x >> 8) | (x << 24)) & _MASK
    s[c] = (s[c] + s[d]) & _MASK
    x = s[b] ^ s[c]
    s[b] = ((x >> 7) | (x << 25)) & _MASK


def _compress(cv, block, counter, block_len, flags):
    """cv: 8 words, block: 64 bytes. Returns the 16-word output."""
    m = [int.from_bytes(block[i:i + 4], "little") for i in range(0, 64, 4)]
    s = list(cv) + list(_IV[:4]) + [
        counter & _MASK, (counter >> 32) & _MASK, block_len, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in _PERM]
    for i in range(8):
        s[i] ^= s[i + 8]
        s[i + 8] ^= cv[i]
    return s


class _Output:
    """The inputs of a node's last compression; the root one is squeezed for
    any output length, the others yield a chaining value."""

    def __init__(self, cv, block, counter, block_len, flags):
        self.cv, self.block, self.counter = cv, block, counter
        self.block_len, self.flags = block_len, flags

    def chaining_value(self):
        return _compress(self.cv, self.block, self.counter, self.block_len,
                         self.flags)[:8]

    def root_bytes(self, length):
        out = bytearray()
        t = 0
        while len(out) < length:
            words = _compress(self.cv, self.block, t, self.block_len,
                              self.flags | ROOT)
            out += b"".join(w.to_bytes(4, "little") for w in words)
            t += 1
        return bytes(out[:length])


def _chunk_output(key_words, chunk, chunk_counter, flags):
    cv = list(key_words)
    blocks = [chunk[i:i + BLOCK_LEN] for i in range(0, len(chunk), BLOCK_LEN)]
    if not blocks:
        blocks = [b""]
    for i, blk in enumerate(blocks):
        f = flags
        if i == 0:
            f |= CHUNK_START
        if i == len(blocks) - 1:
            f |= CHUNK_END
            return _Output(cv, blk.ljust(BLOCK_LEN, b"\0"), chunk_counter,
                           len(blk), f)
        cv = _compress(cv, blk, chunk_counter, BLOCK_LEN, f)[:8]


def _parent_output(key_words, left_cv, right_cv, flags):
    block = b"".join(w.to_bytes(4, "little") for w in left_cv + right_cv)
    return _Output(list(key_words), block, 0, BLOCK_LEN, flags | PARENT)


def _subtree_output(key_words, data, first_chunk, flags):
    n_chunks = max(1, -(-len(data) // CHUNK_LEN))
    if n_chunks == 1:
        return _chunk_output(key_words, data, first_chunk, flags)
    # The left subtree takes the largest power of two of chunks that still
    # leaves at least one chunk for the right subtree.
    left_chunks = 1 << ((n_chunks - 1).bit_length() - 1)
    split = left_chunks * CHUNK_LEN
    left = _subtree_output(key_words, data[:split], first_chunk, flags)
    right = _subtree_output(key_words, data[split:], first_chunk + left_chunks,
                            flags)
    return _parent_output(key_words, left.chaining_value(),
                          right.chaining_value(), flags)


def _words(key):
    if len(key) != 32:
        raise ValueError("BLAKE3 key must be 32 bytes")
    return [int.from_bytes(key[i:i + 4], "little") for i in range(0, 32, 4)]


def hash(data, length=32):  # noqa: A001 - mirrors hashlib naming
    return _subtree_output(_IV, bytes(data), 0, 0).root_bytes(length)


def keyed_hash(key, data, length=32):
    return _subtree_output(_words(key), bytes(data), 0,
                           KEYED_HASH).root_bytes(length)


def derive_key(context, material, length=32):
    if isinstance(context, str):
        context = context.encode("utf-8")
    context_key = _subtree_output(_IV, context, 0,
                                  DERIVE_KEY_CONTEXT).root_bytes(32)
    return _subtree_output(_words(context_key), bytes(material), 0,
                           DERIVE_KEY_MATERIAL).root_bytes(length)
