// The built-in font as the page's synthesiser reads it: spessasynth_core (the pinned npm package the
// synthesiser bundle is made from) must load it and find every preset, instrument and sample.
// Usage: node builtin_font_check.mjs FONT.sf2 SPESSASYNTH_CORE_DIR
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [font, coreDir] = process.argv.slice(2);
const { SoundBankLoader } = await import(pathToFileURL(path.join(coreDir, "dist/index.js")).href);
const bytes = fs.readFileSync(font);
const bank = SoundBankLoader.fromArrayBuffer(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
assert.equal(bank.presets.length, 129);
assert.equal(bank.instruments.length, 6);
assert.equal(bank.samples.length, 6);
assert.equal(bank.soundBankInfo?.name ?? bank.getInfo?.("INAM"), "Super Small 'Font 1.1");
const drums = bank.presets.find((p) => p.bankMSB === 128 || p.bank === 128 || p.isGMGSDrum);
assert.ok(drums, "a drum kit in bank 128");
console.log("the built-in font loads in spessasynth_core: 129 presets, 6 instruments, 6 samples");
