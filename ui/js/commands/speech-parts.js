// The Speech card's words and numbers, kept apart from the card so that they can be tested without a page:
// sizes, the error mapping, the download button's label and the language line of a row.
import { errText, L, rawErr } from "../core/i18n.js";
import { sizeText as sizeOf } from "../core/util.js";

// Downloads with more than this left to fetch ask first.
export const LARGE = 100 * 1048576;
export const CANCELLED = "Download cancelled.";

/** A download's size: "512 B", "15 KB", "206 MB", "2.1 GB" in the person's language. */
export const sizeText = (bytes) => sizeOf(bytes, { whole: true });

const ERRORS = new Map([
  ["The downloaded file is not the one expected; it may have changed at its source.", "sp.err_changed"],
  ["This speech model is already downloading.", "sp.err_busy"],
  ["Download this speech model first.", "sp.err_not_downloaded"],
  ["This speech model is downloading: cancel it first.", "sp.err_cancel_first"],
  ["This file is not a Whisper model (a whisper.cpp .bin file).", "sp.err_not_whisper"],
  ["This file is not a Piper voice: use a voice's .onnx file (with its .onnx.json) or a sherpa-onnx vits-piper-….tar.bz2 archive.", "sp.err_not_voice"],
  ["The voice's .onnx.json file must be next to its .onnx file.", "sp.err_no_voice_config"],
  ["This speech model is larger than 4 GB.", "sp.err_too_large"],
]);
const BAD_LINK = "Not a valid address: ";
const DOWNLOAD_FAILED = "Could not download the speech model: ";

/** A back-end error as the person reads it. */
export function spErr(e) {
  const raw = rawErr(e);
  const key = ERRORS.get(raw);
  if (key) return L(key);
  if (raw.startsWith(BAD_LINK)) return L("sp.err_bad_link");
  if (raw.startsWith(DOWNLOAD_FAILED)) return L("sp.err_download", { a: raw.slice(DOWNLOAD_FAILED.length) });
  return errText(e);
}

/** The download button of a model that is not installed: resume with how far it got, or its size. */
export function downloadLabel(model) {
  const size = Number(model.size) || 0;
  const partial = Number(model.partial) || 0;
  if (size && partial) return L("sp.resume", { pct: Math.min(99, Math.round((partial / size) * 100)) });
  if (size) return L("sp.download_size", { size: sizeText(size) });
  return L("sp.download");
}

/** A progress as the row shows it: the percentage when the total is known, else the bytes so far. */
export function progressText(state) {
  if (state.total) return `${progressPercent(state)}%`;
  return sizeText(state.done);
}
export function progressPercent(state) {
  return Math.min(100, Math.round(((Number(state.done) || 0) / state.total) * 100));
}

// Language namers by interface language: making one costs far more than asking it.
const namers = new Map();
function languageName(tag, lang) {
  let namer = namers.get(lang);
  if (namer === undefined) {
    try {
      namer = new Intl.DisplayNames([lang], { type: "language", fallback: "none" });
    } catch {
      namer = null;
    }
    namers.set(lang, namer);
  }
  try {
    return (namer && namer.of(tag)) || tag;
  } catch {
    return tag;
  }
}

/** What a model understands or says, in words. */
export function languagesText(languages, lang = window.i18n.lang()) {
  if (!languages) return "";
  if (languages.includes("-")) return languageName(languages, lang);
  if (languages === "en") return L("sp.english_only");
  if (languages === "en,zh") return L("sp.english_chinese");
  return L("sp.multilingual");
}

/** The host of a link, or nothing when it does not parse. */
function hostOf(url) {
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

/** The row's about line: where an added model came from, else the model's own sentence. */
export function aboutText(model) {
  if (model.added) {
    if (!model.url) return L("sp.added_file");
    const host = hostOf(model.url);
    return host ? L("sp.added_from", { host }) : "";
  }
  const key = model.id.startsWith("piper-") ? "sp.about.piper" : "sp.about." + model.id;
  return builtIn(key, model.about || "");
}

// A built-in text in the interface's language: the key's text, else the catalogue's English.
function builtIn(key, english) {
  const text = L(key);
  return text && text !== key ? text : english;
}

/** The name shown for a model: a built-in name with words in it follows the interface's language. */
export function nameText(model) {
  return model.added ? model.name : builtIn("sp.name." + model.id, model.name);
}

// Licence names that are words rather than identifiers ("CC0", "MIT" read the same in every language).
const LICENSE_WORDS = new Map([["Public domain", "sp.license.public_domain"]]);

/** A licence as the row shows it. */
export function licenseText(license) {
  const key = LICENSE_WORDS.get(license);
  return key ? builtIn(key, license) : license || "";
}

/** The row's detail line: size, languages and licence, the present ones joined. */
export function detailText(model) {
  return [model.size ? sizeText(model.size) : "", languagesText(model.languages), licenseText(model.license)]
    .filter(Boolean)
    .join(" · ");
}
