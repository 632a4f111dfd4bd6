// The browser tests' static server (tests/e2e/support/serve.ts): other suites
// rely on its origin substitution and on it serving nothing outside its folders.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { serveStatic, type StaticSite } from "../e2e/support/serve";

const BUILT_SERVICE_ORIGIN = "http://127.0.0.1:47180";

/** A raw GET, so ".." segments reach the server as sent. */
function get(
  site: StaticSite,
  path: string,
): Promise<{ status: number; type: string; body: string }> {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: site.port, path }, (res) => {
      let body = "";
      res.on("data", (c: Buffer) => (body += c.toString()));
      res.on("end", () =>
        resolve({ status: res.statusCode!, type: String(res.headers["content-type"]), body }),
      );
    });
    req.on("error", reject);
    req.end();
  });
}

describe("serveStatic", () => {
  let dir: string;
  let site: StaticSite;
  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "orvane-serve-"));
    mkdirSync(join(dir, "root/assets"), { recursive: true });
    mkdirSync(join(dir, "bundle"));
    writeFileSync(
      join(dir, "root/index.html"),
      `<script>const o = "${BUILT_SERVICE_ORIGIN}";</script>`,
    );
    writeFileSync(join(dir, "root/assets/app.js"), `fetch("${BUILT_SERVICE_ORIGIN}/api/me");`);
    writeFileSync(join(dir, "root/data.json"), `{"origin":"${BUILT_SERVICE_ORIGIN}"}`);
    writeFileSync(
      join(dir, "root/build.json"),
      JSON.stringify({ serviceOrigin: BUILT_SERVICE_ORIGIN }),
    );
    writeFileSync(join(dir, "bundle/m.js"), "export const m = 1;");
    writeFileSync(join(dir, "secret.txt"), "outside");
    site = await serveStatic({
      root: join(dir, "root"),
      serviceOrigin: "http://127.0.0.1:5555",
      mounts: { "/__test__/": join(dir, "bundle") },
      extra: { "/blank.html": "<p>blank</p>" },
    });
  });
  afterAll(async () => {
    await site.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it.each([
    ["/assets/app.js", 200, "text/javascript", 'fetch("http://127.0.0.1:5555/api/me");'],
    ["/", 200, "text/html", '<script>const o = "http://127.0.0.1:5555";</script>'],
    ["/data.json", 200, "application/json", `{"origin":"${BUILT_SERVICE_ORIGIN}"}`],
    ["/__test__/m.js", 200, "text/javascript", "export const m = 1;"],
    ["/blank.html", 200, "text/html", "<p>blank</p>"],
    ["/missing.js", 404, "text/plain", "not found"],
    ["/../secret.txt", 404, "text/plain", "not found"],
    ["/%2e%2e/secret.txt", 404, "text/plain", "not found"],
    ["/__test__/..%2f..%2fsecret.txt", 404, "text/plain", "not found"],
  ])("GET %s answers %i", async (path, status, type, body) => {
    const res = await get(site, path);
    expect(res.status).toBe(status);
    expect(res.type).toContain(type);
    expect(res.body).toBe(body);
  });

  it("records the paths asked for", () => {
    expect(site.requests).toContain("/assets/app.js");
  });
});
