// Stands in for the prompts window's page: passes on each content it is sent, once it listens.
(async () => {
  const api = window.__BRELIN__.core;
  await window.__BRELIN__.event.listen('prompts://content', (e) => api.invoke('pong', e.payload));
  api.invoke('report', { ready: true });
})();
