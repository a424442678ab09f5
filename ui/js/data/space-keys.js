// Keys of a shared-data space: random keys, the members' key ring and values sealed with a key text (an ECDH
// secret, a ring generation, the page key). Values are wrapped as {v} so every JSON value survives SEA's own
// parsing of what it decrypts.

export function randomBase64(bytes) {
  const b = crypto.getRandomValues(new Uint8Array(bytes));
  let s = "";
  for (const x of b) s += String.fromCharCode(x);
  return btoa(s);
}

export function randomHex(bytes) {
  return Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (x) => x.toString(16).padStart(2, "0")).join("");
}

/** The highest generation of a ring (generation number to key), 0 for none. */
export function topGeneration(ring) {
  let top = 0;
  for (const g of Object.keys(ring || {})) if (Number(g) > top) top = Number(g);
  return top;
}

export async function sealWith(SEA, value, key) {
  return SEA.encrypt({ v: value === undefined ? null : value }, key);
}

/** The sealed value, or undefined when the key does not open it. */
export async function openWith(SEA, text, key) {
  if (!key || typeof text !== "string") return undefined;
  try {
    const o = await SEA.decrypt(text, key);
    return o && typeof o === "object" && Object.hasOwn(o, "v") ? o.v : undefined;
  } catch {
    return undefined;
  }
}
