/**
 * A small static file server for browser tests, on 127.0.0.1 and a free port.
 *
 *   const site = await serveStatic({ serviceOrigin: `http://127.0.0.1:${servicePort}` });
 *   await page.goto(`${site.url}/index.html`);
 *   ...
 *   await site.close();
 *
 * By default it serves the built UI (ui/dist, made by `npm run build`). The UI
 * is built with the reference service's origin compiled in; `serviceOrigin`
 * replaces that text in every served .js and .html file, so a test can point
 * the UI at a service started on any port. `extra` adds or overrides files by
 * URL path (for a test's own page or script); `mounts` serves further folders
 * under URL prefixes (for instance a test's own bundle under "/__test__/").
 */
import { createServer, type Server } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import { builtServiceOrigin, CONTENT_TYPES, UI_DIST } from "./site.mjs";

export { builtServiceOrigin, UI_DIST };

/**
 * An empty page to serve at the root of the site (`extra: { "/blank.html": BLANK_PAGE }`):
 * same origin and base as the UI's own page, so relative asset paths resolve the
 * same, without starting the radio.
 */
export const BLANK_PAGE =
  '<!doctype html><html><head><meta charset="utf-8"><title>test</title></head><body></body></html>';

export interface ServeOptions {
  /** Folder to serve; defaults to `UI_DIST`. */
  root?: string;
  /** Replaces the origin the build was made for (its build.json) in served .js and .html files. */
  serviceOrigin?: string;
  /** Files by URL path ("/probe.html"): text, bytes, or `{ file }` to serve from disk. */
  extra?: Record<string, string | Uint8Array | { file: string }>;
  /** Further folders by URL prefix ("/__test__/" -> a folder); the prefix ends with "/". */
  mounts?: Record<string, string>;
  /** Extra response headers (for instance a Content-Security-Policy). */
  headers?: Record<string, string>;
}

export interface StaticSite {
  /** "http://127.0.0.1:<port>", no trailing slash. */
  url: string;
  port: number;
  /** URL paths requested so far, in order. */
  requests: string[];
  close(): Promise<void>;
}

export async function serveStatic(opts: ServeOptions = {}): Promise<StaticSite> {
  const root = normalize(opts.root ?? UI_DIST);
  const requests: string[] = [];
  // The origin the served build was made for, as its build.json records it.
  const builtOrigin = opts.serviceOrigin ? builtServiceOrigin(root) : "";

  async function body(path: string): Promise<Uint8Array | string | null> {
    const extra = opts.extra?.[path];
    if (extra !== undefined) {
      return typeof extra === "string" || extra instanceof Uint8Array
        ? extra
        : readFile(extra.file);
    }
    let base = root;
    let rest = path;
    for (const [prefix, folder] of Object.entries(opts.mounts ?? {})) {
      if (path.startsWith(prefix)) {
        base = normalize(folder);
        rest = path.slice(prefix.length - 1);
        break;
      }
    }
    const file = normalize(join(base, rest.endsWith("/") ? `${rest}index.html` : rest));
    // Nothing outside the served folder, whatever ".." the path holds.
    if (file !== base && !file.startsWith(base + sep)) return null;
    try {
      if (!(await stat(file)).isFile()) return null;
      return await readFile(file);
    } catch {
      return null;
    }
  }

  const server: Server = createServer((req, res) => {
    void (async () => {
      let path: string;
      try {
        path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
      } catch {
        res.writeHead(400).end();
        return;
      }
      requests.push(path);
      let content = await body(path);
      if (content === null) {
        res.writeHead(404, { "content-type": "text/plain" }).end("not found");
        return;
      }
      const ext = extname(path.endsWith("/") ? "index.html" : path);
      if (opts.serviceOrigin && (ext === ".js" || ext === ".html" || ext === ".mjs")) {
        content = Buffer.from(content).toString("utf8").split(builtOrigin).join(opts.serviceOrigin);
      }
      res.writeHead(200, {
        "content-type": CONTENT_TYPES[ext] ?? "application/octet-stream",
        "cache-control": "no-store",
        ...opts.headers,
      });
      res.end(content);
    })().catch(() => {
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
  });

  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("server has no port");
  return {
    url: `http://127.0.0.1:${address.port}`,
    port: address.port,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
