// The UI's layers import one way: faceplate -> radio -> audio (lib is shared by all). A module
// that reaches back up, or a circle of modules, makes the next change harder than it should be.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "../src");
const LAYERS = ["faceplate", "radio", "audio", "lib"];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

function importsOf(file: string): string[] {
  const text = readFileSync(file, "utf8");
  const found: string[] = [];
  for (const m of text.matchAll(/(?:^|\n)\s*(?:import|export)[^"';]*?from\s*["']([^"']+)["']/g)) {
    const specifier = m[1]!;
    if (!specifier.startsWith(".")) continue;
    const base = resolve(dirname(file), specifier);
    const target = [".ts", ".tsx", "/index.ts"]
      .map((ext) => base + ext)
      .find((p) => {
        try {
          return statSync(p).isFile();
        } catch {
          return false;
        }
      });
    if (target) found.push(target);
  }
  return found;
}

const layerOf = (file: string) => relative(SRC, file).split("/")[0]!;
const graph = new Map(sources(SRC).map((f) => [f, importsOf(f)]));

describe("UI module structure", () => {
  it("imports only down the layers: faceplate -> radio -> audio -> lib", () => {
    const upward: string[] = [];
    for (const [file, deps] of graph) {
      const from = LAYERS.indexOf(layerOf(file));
      if (from < 0) continue; // main.tsx and the stylesheet sit above every layer
      for (const dep of deps) {
        const to = LAYERS.indexOf(layerOf(dep));
        if (to >= 0 && to < from) upward.push(`${relative(SRC, file)} -> ${relative(SRC, dep)}`);
      }
    }
    expect(upward).toEqual([]);
  });

  // The faceplate draws: it reaches the host through the controller's callbacks, never itself.
  it("keeps the host bridge out of the faceplate", () => {
    const bridge = resolve(SRC, "radio/bridge.ts");
    const reaching = [...graph]
      .filter(([file, deps]) => layerOf(file) === "faceplate" && deps.includes(bridge))
      .map(([file]) => relative(SRC, file));
    expect(reaching).toEqual([]);
  });

  it("has no circle of modules", () => {
    const circles: string[] = [];
    const state = new Map<string, "open" | "done">();
    const visit = (file: string, path: string[]) => {
      if (state.get(file) === "done") return;
      if (state.get(file) === "open") {
        circles.push(
          [...path.slice(path.indexOf(file)), file].map((f) => relative(SRC, f)).join(" -> "),
        );
        return;
      }
      state.set(file, "open");
      for (const dep of graph.get(file) ?? []) visit(dep, [...path, file]);
      state.set(file, "done");
    };
    for (const file of graph.keys()) visit(file, []);
    expect(circles).toEqual([]);
  });
});
