// Times sequential IPC round trips (page -> back end -> page) and reports the median and the 95th percentile.
(async () => {
  const api = window.__BRELIN__.core;
  for (let i = 0; i < 50; i++) await api.invoke('own_call', { i });
  const times = [];
  for (let i = 0; i < 1000; i++) {
    const start = performance.now();
    await api.invoke('own_call', { i });
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  api.invoke('report', { median_ms: times[500], p95_ms: times[950] });
})();
