// Each built codec module offers exactly the wrapper's entry points, sizes its
// memory as the wrapper expects, and needs nothing from the page but the
// do-nothing system functions the loader supplies.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { OPUS_ASSETS, SYSTEM_IMPORTS } from "../../src/audio/opus";
import { publicFile } from "./support/publicFiles";

const ENTRY_POINTS = [
  "malloc",
  "free",
  "opus_encoder_get_size",
  "opus_encoder_init",
  "opus_encoder_ctl_set",
  "opus_encoder_ctl_get",
  "opus_encode",
  "opus_decoder_get_size",
  "opus_decoder_init",
  "opus_decode",
  "opus_decoder_ctl_set",
  "opus_decoder_ctl_get",
  "opus_strerror",
];

function readLeb(bytes: Uint8Array, at: number): [number, number] {
  let value = 0;
  let shift = 0;
  for (;;) {
    const b = bytes[at++]!;
    value += (b & 0x7f) * 2 ** shift;
    shift += 7;
    if ((b & 0x80) === 0) return [value, at];
  }
}

/** Page limits (64 KiB each) of the module's own memory, from its memory section. */
function memoryLimits(bytes: Uint8Array): { initial: number; maximum: number | null } {
  let at = 8;
  while (at < bytes.length) {
    const id = bytes[at++]!;
    let size: number;
    [size, at] = readLeb(bytes, at);
    if (id === 5) {
      let p = readLeb(bytes, at)[1]; // count
      const flags = bytes[p++]!;
      const [initial, next] = readLeb(bytes, p);
      return { initial, maximum: flags & 1 ? readLeb(bytes, next)[0] : null };
    }
    at += size;
  }
  throw new Error("module defines no memory");
}

describe.each(Object.entries(OPUS_ASSETS))("built codec module %s", (_kind, path) => {
  const bytes = new Uint8Array(readFileSync(publicFile(path)));
  const module = new WebAssembly.Module(bytes);

  it("exports the memory and exactly the wrapper's entry points", () => {
    const exports = WebAssembly.Module.exports(module);
    expect(exports.map((e) => `${e.kind} ${e.name}`).sort()).toEqual(
      ["memory memory", ...ENTRY_POINTS.map((n) => `function ${n}`)].sort(),
    );
    // The build's export list is the same set.
    const listed = readFileSync(
      fileURLToPath(new URL("../../../codec/exports.txt", import.meta.url)),
      "utf8",
    )
      .split("\n")
      .filter(Boolean);
    expect(listed.sort()).toEqual([...ENTRY_POINTS].sort());
  });

  it("imports nothing but the system functions the loader stubs out", () => {
    for (const imp of WebAssembly.Module.imports(module)) {
      expect(imp.kind).toBe("function");
      expect(typeof SYSTEM_IMPORTS[imp.module]?.[imp.name]).toBe("function");
    }
  });

  it("starts with 16 MiB of memory and may grow to 2 GiB", () => {
    expect(memoryLimits(bytes)).toEqual({ initial: 256, maximum: 32768 });
  });
});
