// A flood of idle connections, run as a process of its own so that it cannot
// slow down the test that measures the server beside it:
//
//   node flood_client.mjs PORT COUNT
//
// Keeps COUNT connections to 127.0.0.1:PORT open, sending nothing, and opens
// a new one for each that the server closes. Prints "flooding" once the first
// COUNT are open (or refused), and on SIGTERM closes them all, prints its
// figures as one JSON line and ends.
import net from 'node:net';

const [port, count] = process.argv.slice(2).map(Number);
const sockets = new Set();
let opened = 0, closedByServer = 0, failed = 0, stopping = false, settled = 0, announced = false;

function open() {
  const s = net.connect({ host: '127.0.0.1', port });
  let connected = false;
  sockets.add(s);
  s.on('connect', () => {
    connected = true;
    opened += 1;
    settle();
  });
  s.on('data', () => {});
  s.on('error', () => {
    if (!connected) {
      failed += 1;
      settle();
    }
  });
  s.on('close', () => {
    sockets.delete(s);
    if (stopping) return;
    if (connected) closedByServer += 1;
    setImmediate(open);
  });
}

function settle() {
  settled += 1;
  if (!announced && settled >= count) {
    announced = true;
    console.log('flooding');
  }
}

process.on('SIGTERM', () => {
  stopping = true;
  const open = sockets.size;
  for (const s of sockets) s.destroy();
  console.log(JSON.stringify({ opened, closedByServer, failed, openAtEnd: open }));
  process.exit(0);
});

for (let i = 0; i < count; ++i) open();
