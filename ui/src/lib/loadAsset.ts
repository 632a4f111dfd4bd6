/**
 * Loads one of the UI's own files as bytes.
 *
 * Inside the desktop host the UI is served from a custom scheme, and the host's
 * web view refuses `fetch()` for that scheme ("URL scheme … is not supported")
 * while `XMLHttpRequest` with an array-buffer response works. So this helper
 * tries `fetch` first and falls back to `XMLHttpRequest` only when `fetch`
 * itself refuses the request; an answer with an error status is final.
 */

/** The file was reached but answered with an error status. */
export class AssetStatusError extends Error {
  constructor(
    readonly url: string,
    readonly status: number,
  ) {
    super(`request for ${url} failed with status ${status}`);
    this.name = "AssetStatusError";
  }
}

/** The minimal part of `XMLHttpRequest` the fallback uses. */
export interface XhrLike {
  responseType: XMLHttpRequestResponseType;
  readonly status: number;
  readonly response: unknown;
  onload: ((this: never, ev: never) => unknown) | null;
  onerror: ((this: never, ev: never) => unknown) | null;
  open(method: string, url: string): void;
  send(): void;
}

export interface LoadAssetDeps {
  /** Defaults to the global `fetch`; null forces the fallback. */
  fetchFn?: typeof fetch | null;
  /** Defaults to `new XMLHttpRequest()`. */
  createXhr?: () => XhrLike;
}

/** Where a file that ships with the UI is found, relative to the page. */
export function assetUrl(path: string): string {
  return `${import.meta.env.BASE_URL}${path.replace(/^\/+/, "")}`;
}

export async function loadAsset(url: string, deps: LoadAssetDeps = {}): Promise<ArrayBuffer> {
  const fetchFn = deps.fetchFn === undefined ? globalThis.fetch : deps.fetchFn;
  if (fetchFn) {
    let response: Response | undefined;
    try {
      response = await fetchFn(url);
    } catch {
      // fetch refused the request (unsupported scheme, or a network failure,
      // which the fallback reports in its own words).
    }
    if (response) {
      if (!response.ok) throw new AssetStatusError(url, response.status);
      return response.arrayBuffer();
    }
  }
  return loadWithXhr(url, deps.createXhr ?? (() => new XMLHttpRequest() as unknown as XhrLike));
}

function loadWithXhr(url: string, createXhr: () => XhrLike): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    let xhr: XhrLike;
    try {
      xhr = createXhr();
      xhr.open("GET", url);
      xhr.responseType = "arraybuffer";
    } catch (err) {
      reject(err instanceof Error ? err : new Error(String(err)));
      return;
    }
    xhr.onload = () => {
      const { status, response } = xhr;
      // Non-http schemes answer a successful request with status 0.
      const ok =
        (status >= 200 && status < 300) || (status === 0 && response instanceof ArrayBuffer);
      if (ok && response instanceof ArrayBuffer) resolve(response);
      else reject(new AssetStatusError(url, status));
    };
    xhr.onerror = () => reject(new Error(`request for ${url} failed`));
    xhr.send();
  });
}
