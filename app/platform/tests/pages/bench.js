// Times sequential IPC round trips (page -> back end -> page) and reports the median, the 95th percentile
// and the mean.
(async () => {
  const api = window.__BRELIN__.core;
  for (let i = 0; i < 50; i++) await api.invoke('own_call', { i });
  const times = [];
  const begin = performance.now();
  for (let i = 0; i < 1000; i++) {
    const start = performance.now();
    await api.invoke('own_call', { i });
    times.push(performance.now() - start);
  }
  const mean = (performance.now() - begin) / times.length;
  // The page's clock has a coarse grain, so the mean over the whole run is the finer figure.
  times.sort((a, b) => a - b);
  api.invoke('report', { median_ms: times[500], p95_ms: times[950], mean_ms: mean });
})();
