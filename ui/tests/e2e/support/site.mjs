// The built UI served to Chromium, for the plain-JavaScript users of the browser
// (the whole-system tests in host/tests/e2e and the voice-latency benchmark).
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

export const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

/** Where the UI's build puts its files. */
export const UI_DIST = path.resolve(
  path.dirname(new URL(import.meta.url).pathname),
  "../../../dist",
);

/**
 * The service origin the built UI talks to (CAD_ORIGIN at build time), as the build itself
 * recorded it in build.json.
 */
export function builtServiceOrigin(dist = UI_DIST) {
  const file = path.join(dist, "build.json");
  let info;
  try {
    info = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (error) {
    throw new Error(`cannot read ${file} (build the UI first: make build): ${error.message}`);
  }
  if (typeof info.serviceOrigin !== "string" || info.serviceOrigin === "")
    throw new Error(`${file}: the UI was built without a service origin (CAD_ORIGIN)`);
  return info.serviceOrigin;
}

/** Flags every headless run here starts with (no GPU, no background traffic). */
export const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

export const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".wasm": "application/wasm",
  ".mp3": "audio/mpeg",
  ".wav": "audio/wav",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/**
 * Serves a folder on a free loopback port, uncached; nothing outside it. `files` replaces
 * files by URL path ("/x.js" -> text); `transform(ext, bytes)` may rewrite what is sent.
 * Resolves to { port, close }.
 */
export async function serveFolder(dir, { files = {}, transform } = {}) {
  const base = path.resolve(dir);
  const server = http.createServer((req, res) => {
    let rel;
    try {
      rel = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (rel.endsWith("/")) rel += "index.html";
    const file = path.resolve(path.join(base, rel));
    const ext = path.extname(file);
    let body;
    if (Object.hasOwn(files, rel)) body = Buffer.from(files[rel]);
    else if (file.startsWith(base + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile())
      body = fs.readFileSync(file);
    else {
      res.writeHead(404).end("not found");
      return;
    }
    if (transform) body = transform(ext, body);
    res.writeHead(200, {
      "content-type": CONTENT_TYPES[ext] ?? "application/octet-stream",
      "cache-control": "no-store",
    });
    res.end(body);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return { port: server.address().port, close };
}
