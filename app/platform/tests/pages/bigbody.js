// Sends 100,000,000 bytes to vfile_drop and 2 MiB to extract_text as raw bodies, then reports both answers.
(async () => {
  const api = window.__BRELIN__.core;
  const answer = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: String(e) }));
  await api.invoke('ready');
  const big = new Uint8Array(100000000);
  big[0] = 1;
  big[big.length - 1] = 7;
  const drop = await answer(api.invoke('vfile_drop', big, { headers: { 'x-name': 'big.bin' } }));
  const capped = await answer(api.invoke('extract_text', new Uint8Array(2 * 1048576), { headers: { 'x-name': 'a.txt' } }));
  api.invoke('report', { drop, capped });
})();
