// A foreign frame inside the host page: every way of reaching the ipc scheme, each with its own command
// name so the test can tell which reached the back end.
window.addEventListener('DOMContentLoaded', async () => {
  const out = { api: typeof window.__BRELIN__ };
  const tag = location.host;
  out.fetch = await fetch('ipc://localhost/attack_fetch_' + tag, { method: 'POST', body: '{}' })
    .then((r) => 'status ' + r.status, () => 'error');
  out.nocors = await fetch('ipc://localhost/attack_nocors_' + tag, { method: 'POST', mode: 'no-cors', body: '{}' })
    .then((r) => r.type, () => 'error');
  try {
    const x = new XMLHttpRequest();
    x.open('POST', 'ipc://localhost/attack_xhr_' + tag, false);
    x.send('{}');
    out.xhr = x.status;
  } catch (e) {
    out.xhr = 'error';
  }
  const img = new Image();
  img.src = 'ipc://localhost/attack_image_' + tag;
  const nav = document.createElement('iframe');
  nav.src = 'ipc://localhost/attack_nav_' + tag;
  document.body.appendChild(nav);
  document.getElementById('form').submit();
  out.token = await fetch('ipc://localhost/get_session_token', { method: 'POST', body: '{}' })
    .then((r) => 'status ' + r.status, () => 'error');
  parent.postMessage(out, '*');
});
