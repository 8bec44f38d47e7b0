// A small static server for the browser tests: the page from src/, the vendor
// files from node_modules under /vendor/... (the paths the window shell
// serves), and local files under /asset/<encoded path> with byte ranges, for
// the test stand-in of the shell's local-file address function.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "..", "..");
const srcRoot = path.join(repoRoot, "src");
const modules = path.join(repoRoot, "node_modules");

const VENDOR = {
  "/vendor/bootstrap/": path.join(modules, "bootstrap", "dist"),
  "/vendor/bootstrap-icons/": path.join(modules, "bootstrap-icons", "font"),
};
const BOOTSTRAP_FILES = {
  "bootstrap.min.css": path.join("css", "bootstrap.min.css"),
  "bootstrap.bundle.min.js": path.join("js", "bootstrap.bundle.min.js"),
};

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".mp4": "video/mp4",
  ".webm": "video/webm",
  ".mkv": "video/x-matroska",
};

function within(root, candidate) {
  const rel = path.relative(root, candidate);
  return rel !== "" && !rel.startsWith("..") && !path.isAbsolute(rel);
}

// Maps a request path to a file on disk, or null.
function resolveFile(pathname) {
  if (pathname.startsWith("/asset/")) {
    return decodeURIComponent(pathname.slice("/asset/".length));
  }
  if (pathname.startsWith("/vendor/bootstrap/")) {
    const name = pathname.slice("/vendor/bootstrap/".length);
    return BOOTSTRAP_FILES[name] ? path.join(VENDOR["/vendor/bootstrap/"], BOOTSTRAP_FILES[name]) : null;
  }
  if (pathname.startsWith("/vendor/bootstrap-icons/")) {
    const root = VENDOR["/vendor/bootstrap-icons/"];
    const file = path.join(root, decodeURIComponent(pathname.slice("/vendor/bootstrap-icons/".length)));
    return within(root, file) ? file : null;
  }
  const rel = pathname === "/" ? "index.html" : decodeURIComponent(pathname.slice(1));
  const file = path.join(srcRoot, rel);
  return within(srcRoot, file) ? file : null;
}

function serve(req, res, requests) {
  const url = new URL(req.url, "http://127.0.0.1");
  requests.push(url.pathname);
  const file = resolveFile(url.pathname);
  // Media under a "/hang/" folder is never answered: the element keeps loading.
  if (url.pathname.startsWith("/asset/") && file.includes("/hang/")) {
    return;
  }
  let stat;
  try {
    stat = file ? fs.statSync(file) : null;
  } catch {
    stat = null;
  }
  if (!stat || !stat.isFile()) {
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not found");
    return;
  }
  const type = TYPES[path.extname(file).toLowerCase()] || "application/octet-stream";
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || "");
  if (range && (range[1] !== "" || range[2] !== "")) {
    let start;
    let end;
    if (range[1] === "") {
      start = Math.max(0, stat.size - Number(range[2]));
      end = stat.size - 1;
    } else {
      start = Number(range[1]);
      end = range[2] === "" ? stat.size - 1 : Math.min(Number(range[2]), stat.size - 1);
    }
    if (start > end || start >= stat.size) {
      res.writeHead(416, { "content-range": `bytes */${stat.size}` });
      res.end();
      return;
    }
    res.writeHead(206, {
      "content-type": type,
      "content-length": end - start + 1,
      "content-range": `bytes ${start}-${end}/${stat.size}`,
      "accept-ranges": "bytes",
    });
    fs.createReadStream(file, { start, end }).pipe(res);
    return;
  }
  res.writeHead(200, { "content-type": type, "content-length": stat.size, "accept-ranges": "bytes" });
  fs.createReadStream(file).pipe(res);
}

export async function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => serve(req, res, requests));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// Run directly: serve the page for a person to look at.
if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { url } = await startServer();
  console.log(`${url}/index.html`);
}
