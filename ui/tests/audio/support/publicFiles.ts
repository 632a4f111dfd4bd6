// Files the UI serves unchanged (ui/public), read from disk: the built codec
// modules, the capture processor, the sound files.
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";

/** Absolute path of a file under ui/public (e.g. "codec/simd.wasm"). */
export function publicFile(path: string): string {
  return fileURLToPath(new URL(`../../../public/${path}`, import.meta.url));
}

/** Reads an asset path such as "codec/opus.wasm" from ui/public. */
export async function readBuiltAsset(path: string): Promise<ArrayBuffer> {
  const bytes = await readFile(publicFile(path));
  return new Uint8Array(bytes).buffer;
}
