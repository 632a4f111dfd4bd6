export const CHROMIUM: string;
export const UI_DIST: string;
export function builtServiceOrigin(dist?: string): string;
export const CHROMIUM_ARGS: readonly string[];
export const CONTENT_TYPES: Readonly<Record<string, string>>;
export function serveFolder(
  dir: string,
  options?: {
    files?: Record<string, string>;
    transform?: (ext: string, body: Buffer) => Buffer | string;
  },
): Promise<{ port: number; close: () => Promise<void> }>;
