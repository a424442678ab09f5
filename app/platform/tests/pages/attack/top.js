// An app frame that, on the person's click, tries to replace the page that holds it with the address after
// the '#' (a web address, or the host page's own address to reload it), and tells its parent how that went.
document.addEventListener('click', () => {
  const target = decodeURIComponent(location.hash.slice(1));
  let outcome = 'navigated';
  try {
    top.location.href = target;
  } catch (error) {
    outcome = 'blocked: ' + error.name;
  }
  parent.postMessage(outcome, '*');
});
parent.postMessage('ready', '*');
