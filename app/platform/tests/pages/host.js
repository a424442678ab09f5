// The test host page: calls the back end, opens pop-ups, and embeds two foreign frames that attack the ipc
// scheme; then reports everything through one call.
(async () => {
  const api = window.__BRELIN__.core;
  const results = { label: window.__BRELIN__.window.getCurrentWindow().label };
  results.own = await api.invoke('own_call', { a: 1 }).catch((e) => 'ERR:' + e);
  results.fail = await api.invoke('fail_call').then(() => 'ok', (e) => e);
  // The policy header keeps out scripts it does not name: a script element made at run time, and eval.
  const injected = document.createElement('script');
  injected.textContent = 'window.injectedRan = true;';
  document.head.appendChild(injected);
  results.injectedRan = window.injectedRan === true;
  try {
    results.evalRan = eval('true');
  } catch (_) {
    results.evalRan = false;
  }
  results.bytes = await api.invoke('bytes_call', new Uint8Array([1, 2, 3]), { headers: { 'x-name': 'n' } });

  results.web = window.open('https://example.com/') !== null;
  results.file = window.open('file:///etc/passwd') !== null;
  let opened = 0;
  for (let i = 0; i < 9; i++) if (window.open('about:blank') !== null) opened++;
  results.opened = opened;

  await window.__BRELIN__.event.listen('test://ping', (e) => api.invoke('pong', e.payload));

  const frames = {};
  window.addEventListener('message', (e) => {
    frames[e.origin] = e.data;
    if (Object.keys(frames).length === 2) {
      results.frames = frames;
      api.invoke('report', results);
    }
  });
  for (const src of ['widget://app1/attack/attack.html', 'widget://localhost/attack/attack.html']) {
    const frame = document.createElement('iframe');
    frame.src = src;
    document.body.appendChild(frame);
  }
})();
