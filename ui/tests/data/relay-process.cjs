// A loopback GUN relay for the shared-data tests, run as its own process so a test can stop it and start it
// again on the same port. Multicast (UDP off this computer) and peer discovery are off.
const http = require("node:http");
const path = require("node:path");
const { createRequire } = require("node:module");

const [npm, port, dir, until] = process.argv.slice(2);
const Gun = createRequire(path.join(npm, "noop.js"))("gun");
Gun.log.off = true;
const server = http.createServer();
server.listen(Number(port) || 0, "127.0.0.1", () => {
  // `until`: how long the relay's disk store gathers writes before it writes and acknowledges them. GUN's
  // statistics are off: they would write a file into the npm package's own folder every few seconds.
  Gun({ web: server, multicast: false, axe: false, file: dir, localStorage: false, stats: false, until: Number(until) || undefined });
  process.stdout.write(`port ${server.address().port}\n`);
});
