// The coloured tile that stands for an app or a group without a picture, and the one kind of picture that
// may cover it. Pure apart from `makeTile`, so that node's test runner loads it.

/** The tile's hue from a title: h = (h × 31 + code point) mod 360 over its characters, from 0. */
export function tileHue(text) {
  let h = 0;
  for (const ch of String(text ?? "")) h = (h * 31 + ch.codePointAt(0)) % 360;
  return h;
}

/** The tile's 135-degree gradient for a title. */
export function tileBackground(text) {
  const h = tileHue(text);
  return `linear-gradient(135deg, hsl(${h} 70% 62%), hsl(${(h + 40) % 360} 65% 48%))`;
}

/** The title's first character in upper case, "?" for a blank title. */
export function tileInitial(text) {
  const first = [...String(text ?? "").trim()][0];
  return first ? first.toUpperCase() : "?";
}

/** A picture that a page may show: only a data address of an image, anything else is none. */
export function pictureSrc(value) {
  return typeof value === "string" && value.startsWith("data:image/") ? value : null;
}

/** A tile element for `title`; `setPicture(src)` covers it with a picture when `pictureSrc` allows one. */
export function makeTile(title, cls = "tile") {
  const tile = document.createElement("div");
  tile.className = cls;
  tile.style.background = tileBackground(title);
  const initial = document.createElement("span");
  initial.className = "tile-initial";
  initial.textContent = tileInitial(title);
  tile.append(initial);
  tile.setPicture = (value) => {
    const src = pictureSrc(value);
    if (!src) return false;
    let img = tile.querySelector("img");
    if (!img) {
      img = document.createElement("img");
      img.alt = "";
      tile.append(img);
    }
    img.src = src;
    initial.hidden = true;
    return true;
  };
  return tile;
}
