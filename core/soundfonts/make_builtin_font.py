#!/usr/bin/env python3
"""Writes the built-in SoundFont: a SoundFont 2.1 file of exactly 15,432 bytes with the 128 General MIDI
melodic presets and a drum kit, built from 6 instruments over 6 short mono samples at 11,025 Hz made from
plain waveforms. Usage: make_builtin_font.py OUT.sf2 OUT.cpp (the C++ source holds the bytes)."""

import math
import random
import struct
import sys

TOTAL = 15432
RATE = 11025
PERIOD = 84  # points per cycle: 131.25 Hz, a little above C3 (130.81 Hz)
ROOT_KEY = 48
CORRECTION = -6  # cents: the cycle is 5.8 cents sharp of C3
GUARD = 46  # zero points after every sample, as the format asks

GM = """Acoustic Grand Piano|Bright Acoustic Piano|Electric Grand Piano|Honky-tonk Piano|Electric Piano 1|
Electric Piano 2|Harpsichord|Clavinet|Celesta|Glockenspiel|Music Box|Vibraphone|Marimba|Xylophone|Tubular Bells|
Dulcimer|Drawbar Organ|Percussive Organ|Rock Organ|Church Organ|Reed Organ|Accordion|Harmonica|Tango Accordion|
Nylon Guitar|Steel Guitar|Jazz Guitar|Clean Guitar|Muted Guitar|Overdriven Guitar|Distortion Guitar|
Guitar Harmonics|Acoustic Bass|Finger Bass|Pick Bass|Fretless Bass|Slap Bass 1|Slap Bass 2|Synth Bass 1|
Synth Bass 2|Violin|Viola|Cello|Contrabass|Tremolo Strings|Pizzicato Strings|Orchestral Harp|Timpani|
String Ensemble 1|String Ensemble 2|Synth Strings 1|Synth Strings 2|Choir Aahs|Voice Oohs|Synth Voice|
Orchestra Hit|Trumpet|Trombone|Tuba|Muted Trumpet|French Horn|Brass Section|Synth Brass 1|Synth Brass 2|
Soprano Sax|Alto Sax|Tenor Sax|Baritone Sax|Oboe|English Horn|Bassoon|Clarinet|Piccolo|Flute|Recorder|
Pan Flute|Blown Bottle|Shakuhachi|Whistle|Ocarina|Square Lead|Saw Lead|Calliope Lead|Chiff Lead|Charang Lead|
Voice Lead|Fifths Lead|Bass Lead|New Age Pad|Warm Pad|Polysynth Pad|Choir Pad|Bowed Pad|Metallic Pad|Halo Pad|
Sweep Pad|Rain|Soundtrack|Crystal|Atmosphere|Brightness|Goblins|Echoes|Sci-fi|Sitar|Banjo|Shamisen|Koto|
Kalimba|Bagpipe|Fiddle|Shanai|Tinkle Bell|Agogo|Steel Drums|Woodblock|Taiko Drum|Melodic Tom|Synth Drum|
Reverse Cymbal|Guitar Fret Noise|Breath Noise|Seashore|Bird Tweet|Telephone Ring|Helicopter|Applause|Gunshot"""
NAMES = [n.strip() for n in GM.replace("\n", "").split("|")]
assert len(NAMES) == 128

# Instruments: (name, sample, looped, decay timecents, sustain centibels, release timecents)
INSTRUMENTS = [
    ("Sine Keys", 0, True, 1200, 600, -1800),
    ("Square Organ", 1, True, -12000, 0, -2400),
    ("Saw Ensemble", 2, True, -12000, 0, -1200),
    ("Triangle Pluck", 3, True, 600, 1000, -2400),
    ("Pulse Reed", 4, True, -12000, 0, -2400),
    ("Noise Kit", 5, False, -1200, 1000, -2400),
]


def family_instrument(program):
    family = program // 8
    if family in (0, 1, 11, 14):  # pianos, chromatic percussion, ethnic, percussive
        return 0
    if family == 2:  # organs
        return 1
    if family in (5, 6, 7, 10, 12):  # strings, ensembles, brass, pads, effects
        return 2
    if family in (3, 4, 13):  # guitars, basses, ethnic plucks
        return 3
    return 4  # reeds, pipes, leads, sound effects


def waveform(kind, n):
    t = n % PERIOD / PERIOD
    if kind == 0:
        return math.sin(2 * math.pi * t)
    if kind == 1:
        return 0.6 if t < 0.5 else -0.6
    if kind == 2:
        return 1.6 * (t - 0.5)
    if kind == 3:
        return 4 * t - 1 if t < 0.5 else 3 - 4 * t
    return 0.6 if t < 0.25 else -0.2


def chunk(cid, data):
    pad = b"\0" if len(data) % 2 else b""
    return cid + struct.pack("<I", len(data)) + data + pad


def list_chunk(kind, parts):
    return chunk(b"LIST", kind + b"".join(parts))


def zstr(text):
    data = text.encode("ascii") + b"\0"
    return data + (b"\0" if len(data) % 2 else b"")


def name20(text):
    return text.encode("ascii")[:19].ljust(20, b"\0")


def build(points_per_sample):
    samples = []
    headers = []
    at = 0
    for index, count in enumerate(points_per_sample):
        if index < 5:
            values = [waveform(index, n) for n in range(count)]
        else:
            rng = random.Random(1)
            values = [rng.uniform(-1, 1) * math.exp(-6 * n / count) for n in range(count)]
        pcm = [int(max(-1, min(1, v)) * 20000) for v in values]
        samples.extend(pcm + [0] * GUARD)
        looped = index < 5
        loop_start = at + count - 2 * PERIOD if looped else at
        loop_end = at + count if looped else at + count
        name = ["Sine", "Square", "Saw", "Triangle", "Pulse", "Noise"][index]
        headers.append(name20(name) + struct.pack("<IIIIIBbHH", at, at + count, loop_start, loop_end, RATE,
                                                   ROOT_KEY if looped else 60, CORRECTION if looped else 0, 0, 1))
        at += count + GUARD
    headers.append(name20("EOS") + bytes(26))
    smpl = struct.pack("<%dh" % len(samples), *samples)

    igen, ibag, inst = [], [], []
    for number, (name, sample, looped, decay, sustain, release) in enumerate(INSTRUMENTS):
        inst.append(name20(name) + struct.pack("<H", len(ibag)))
        ibag.append(struct.pack("<HH", len(igen), 0))
        gens = [(36, decay), (37, sustain), (38, release), (54, 1 if looped else 0), (53, sample)]
        igen.extend(struct.pack("<Hh", op, amount) for op, amount in gens)
    inst.append(name20("EOI") + struct.pack("<H", len(ibag)))
    ibag.append(struct.pack("<HH", len(igen), 0))
    igen.append(bytes(4))

    phdr, pbag, pgen = [], [], []
    presets = [(NAMES[p], p, 0, family_instrument(p)) for p in range(128)] + [("Standard Kit", 0, 128, 5)]
    for name, program, bank, instrument in presets:
        phdr.append(name20(name) + struct.pack("<HHHIII", program, bank, len(pbag), 0, 0, 0))
        pbag.append(struct.pack("<HH", len(pgen), 0))
        pgen.append(struct.pack("<HH", 41, instrument))
    phdr.append(name20("EOP") + struct.pack("<HHHIII", 0, 0, len(pbag), 0, 0, 0))
    pbag.append(struct.pack("<HH", len(pgen), 0))
    pgen.append(bytes(4))

    info = list_chunk(b"INFO", [chunk(b"ifil", struct.pack("<HH", 2, 1)), chunk(b"isng", zstr("EMU8000")),
                                chunk(b"INAM", zstr("Super Small 'Font 1.1")), chunk(b"IENG", zstr("Brelin")),
                                chunk(b"ICOP", zstr("CC BY 4.0"))])
    sdta = list_chunk(b"sdta", [chunk(b"smpl", smpl)])
    pdta = list_chunk(b"pdta", [chunk(b"phdr", b"".join(phdr)), chunk(b"pbag", b"".join(pbag)),
                                chunk(b"pmod", bytes(10)), chunk(b"pgen", b"".join(pgen)),
                                chunk(b"inst", b"".join(inst)), chunk(b"ibag", b"".join(ibag)),
                                chunk(b"imod", bytes(10)), chunk(b"igen", b"".join(igen)),
                                chunk(b"shdr", b"".join(headers))])
    return chunk(b"RIFF", b"sfbk" + info + sdta + pdta)


def main():
    # The samples' lengths fill the file to its size: five tonal samples of whole cycles, the noise the rest.
    overhead = len(build([PERIOD * 2] * 5 + [0])) - (PERIOD * 2 * 5 + 6 * GUARD) * 2
    points = (TOTAL - overhead) // 2 - 6 * GUARD
    tonal = (points * 3 // 20) // PERIOD * PERIOD
    font = build([tonal] * 5 + [points - 5 * tonal])
    assert len(font) == TOTAL, len(font)
    with open(sys.argv[1], "wb") as out:
        out.write(font)
    lines = []
    for start in range(0, len(font), 24):
        lines.append("".join("'\\x%02x'," % b for b in font[start:start + 24]))
    with open(sys.argv[2], "w") as out:
        out.write("// Made by core/soundfonts/make_builtin_font.py; do not edit.\n")
        out.write("#include \"core/soundfonts/catalog.hpp\"\n\nnamespace brelin::soundfonts {\n")
        out.write("namespace {\nconstexpr char kFont[] = {\n%s\n};\n}  // namespace\n\n" % "\n".join(lines))
        out.write("std::string_view builtin_soundfont_data() {\n    return {kFont, sizeof kFont};\n}\n\n")
        out.write("}  // namespace brelin::soundfonts\n")


if __name__ == "__main__":
    main()
