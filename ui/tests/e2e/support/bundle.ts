/**
 * Bundles UI modules for a browser test that must call them directly. The
 * product bundle exposes nothing, so a test bundles the modules it needs on
 * its own (same Vite, same base "./") and serves the result next to ui/dist:
 *
 *   await bundleModules({ opus: "src/audio/opus.ts" }, tmpDir);
 *   const site = await serveStatic({ mounts: { "/__test__/": tmpDir } });
 *   await page.goto(`${site.url}/blank.html`); // served with extra: { "/blank.html": BLANK_PAGE }
 *   await page.addScriptTag({ type: "module", content: exposeModules(["opus"]) });
 *   await page.waitForFunction(() => "__opus" in window);
 *
 * Entries are paths relative to ui/; each becomes `<name>.js` in `outDir`,
 * sharing chunks between them.
 */
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { buildDefines, buildOrigins } from "../../../buildSettings";

const UI_ROOT = fileURLToPath(new URL("../../..", import.meta.url));

export async function bundleModules(
  entries: Record<string, string>,
  outDir: string,
): Promise<string> {
  await build({
    configFile: false,
    logLevel: "silent",
    root: UI_ROOT,
    base: "./",
    publicDir: false,
    define: buildDefines(buildOrigins({})),
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      target: "es2022",
      lib: {
        entry: Object.fromEntries(
          Object.entries(entries).map(([name, path]) => [
            name,
            fileURLToPath(new URL(path, `file://${UI_ROOT}/`)),
          ]),
        ),
        formats: ["es"],
        fileName: (_format, name) => `${name}.js`,
      },
    },
  });
  return outDir;
}

/** Script text that imports `/__test__/<name>.js` for each name and sets `window.__<name>`. */
export function exposeModules(names: string[]): string {
  return names
    .map((n) => `import * as ${n} from "/__test__/${n}.js"; window.__${n} = ${n};`)
    .join("\n");
}
