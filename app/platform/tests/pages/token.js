// Asks for the session token twice through the real IPC entry, then reports both answers.
(async () => {
  const api = window.__BRELIN__.core;
  const first = await api.invoke('get_session_token').then((t) => ({ ok: t }), (e) => ({ error: e }));
  const second = await api.invoke('get_session_token').then((t) => ({ ok: t }), (e) => ({ error: e }));
  const unknown = await api.invoke('no_such_command').then((t) => ({ ok: t }), (e) => ({ error: e }));
  api.invoke('report', { first, second, unknown });
})();
