window.pt = {};
