# Writes a tiny whisper.cpp model with random weights: 80 mels, audio context 1500, text context 448, width
# 64, one layer each, 16-bit weights. argv[1]: the file; argv[2]: the vocabulary size (51865 makes it
# multilingual, 51864 English-only). About 7 MB.
import random
import struct
import sys

out, n_vocab = sys.argv[1], int(sys.argv[2])
n_mels, audio_ctx, text_ctx, width, heads, layers = 80, 1500, 448, 64, 1, 1
rng = random.Random(7)

pool16 = struct.pack("<65536e", *(rng.gauss(0.0, 0.05) for _ in range(65536)))
pool32 = struct.pack("<16384f", *(rng.gauss(0.0, 0.05) for _ in range(16384)))


def random_bytes(pool, count):
    parts, left = [], count
    while left > 0:
        start = rng.randrange(0, len(pool) // 2) & ~3
        piece = pool[start:start + min(left, len(pool) - start)]
        parts.append(piece)
        left -= len(piece)
    return b"".join(parts)


def tensor(f, name, shape, half):
    # shape innermost first, as ggml counts it
    f.write(struct.pack("<iii", len(shape), len(name), 1 if half else 0))
    f.write(struct.pack("<%di" % len(shape), *shape))
    f.write(name.encode())
    count = 1
    for n in shape:
        count *= n
    f.write(random_bytes(pool16 if half else pool32, count * (2 if half else 4)))


def block(f, prefix, cross):
    parts = ["attn"] + (["cross_attn"] if cross else [])
    for part in parts:
        tensor(f, f"{prefix}.{part}_ln.weight", [width], False)
        tensor(f, f"{prefix}.{part}_ln.bias", [width], False)
        for kind in ("query", "key", "value", "out"):
            tensor(f, f"{prefix}.{part}.{kind}.weight", [width, width], True)
            if kind != "key":
                tensor(f, f"{prefix}.{part}.{kind}.bias", [width], False)
    tensor(f, f"{prefix}.mlp_ln.weight", [width], False)
    tensor(f, f"{prefix}.mlp_ln.bias", [width], False)
    tensor(f, f"{prefix}.mlp.0.weight", [width, 4 * width], True)
    tensor(f, f"{prefix}.mlp.0.bias", [4 * width], False)
    tensor(f, f"{prefix}.mlp.2.weight", [4 * width, width], True)
    tensor(f, f"{prefix}.mlp.2.bias", [width], False)


with open(out, "wb") as f:
    f.write(struct.pack("<I", 0x67676D6C))
    f.write(struct.pack("<11i", n_vocab, audio_ctx, width, heads, layers, text_ctx, width, heads, layers, n_mels, 1))
    f.write(struct.pack("<ii", n_mels, 201))
    f.write(struct.pack("<%df" % (n_mels * 201), *(0.01 for _ in range(n_mels * 201))))
    words = 50257
    f.write(struct.pack("<i", words))
    for i in range(words):
        # 220 is the space, as in the real vocabulary: the decoder looks it up by its text.
        word = b" " if i == 220 else (" w%d" % i).encode()
        f.write(struct.pack("<I", len(word)) + word)
    tensor(f, "encoder.positional_embedding", [width, audio_ctx], False)
    tensor(f, "encoder.conv1.weight", [3, n_mels, width], True)
    tensor(f, "encoder.conv1.bias", [1, width], False)
    tensor(f, "encoder.conv2.weight", [3, width, width], True)
    tensor(f, "encoder.conv2.bias", [1, width], False)
    for i in range(layers):
        block(f, "encoder.blocks.%d" % i, False)
    tensor(f, "encoder.ln_post.weight", [width], False)
    tensor(f, "encoder.ln_post.bias", [width], False)
    tensor(f, "decoder.positional_embedding", [width, text_ctx], False)
    tensor(f, "decoder.token_embedding.weight", [width, n_vocab], True)
    for i in range(layers):
        block(f, "decoder.blocks.%d" % i, True)
    tensor(f, "decoder.ln.weight", [width], False)
    tensor(f, "decoder.ln.bias", [width], False)
