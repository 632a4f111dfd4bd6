// The asset helper: fetch where the page's scheme allows it, XMLHttpRequest
// where fetch refuses (the desktop host's custom scheme).
import { describe, expect, it, vi } from "vitest";
import { AssetStatusError, loadAsset, type XhrLike } from "../../src/lib/loadAsset";

class FakeXhr implements XhrLike {
  static answers: { status: number; response: unknown; fail?: boolean }[] = [];
  static opened: string[] = [];
  responseType: XMLHttpRequestResponseType = "";
  status = 0;
  response: unknown = null;
  onload: (() => unknown) | null = null;
  onerror: (() => unknown) | null = null;
  open(_method: string, url: string): void {
    FakeXhr.opened.push(url);
  }
  send(): void {
    const answer = FakeXhr.answers.shift()!;
    expect(this.responseType).toBe("arraybuffer");
    setTimeout(() => {
      this.status = answer.status;
      this.response = answer.response;
      if (answer.fail) this.onerror?.();
      else this.onload?.();
    });
  }
}

const bytes = new Uint8Array([0, 0x61, 0x73, 0x6d]).buffer;
const refuse = vi.fn(async () => {
  throw new TypeError('URL scheme "orvane" is not supported.');
});

describe("loadAsset", () => {
  it("returns the bytes fetch gives", async () => {
    const fetchFn = vi.fn(async () => new Response(bytes));
    const got = await loadAsset("./codec/simd.wasm", { fetchFn, createXhr: () => new FakeXhr() });
    expect(new Uint8Array(got)).toEqual(new Uint8Array(bytes));
    expect(fetchFn).toHaveBeenCalledWith("./codec/simd.wasm");
  });

  it("fails with the status when fetch gets an error answer, without trying again", async () => {
    FakeXhr.opened = [];
    const fetchFn = vi.fn(async () => new Response("gone", { status: 404 }));
    const err = await loadAsset("./codec/opus.wasm", {
      fetchFn,
      createXhr: () => new FakeXhr(),
    }).catch((e) => e);
    expect(err).toBeInstanceOf(AssetStatusError);
    expect(err).toMatchObject({
      status: 404,
      message: "request for ./codec/opus.wasm failed with status 404",
    });
    expect(FakeXhr.opened).toEqual([]);
  });

  it.each([
    ["fetch refuses the scheme", refuse, 0],
    ["there is no fetch", null, 0],
    ["the fallback answers over http", refuse, 200],
  ])("falls back to XMLHttpRequest when %s", async (_case, fetchFn, status) => {
    FakeXhr.opened = [];
    FakeXhr.answers = [{ status, response: bytes }];
    const got = await loadAsset("orvane://app/codec/simd.wasm", {
      fetchFn,
      createXhr: () => new FakeXhr(),
    });
    expect(got).toBe(bytes);
    expect(FakeXhr.opened).toEqual(["orvane://app/codec/simd.wasm"]);
  });

  it.each([
    [
      "an error status",
      { status: 404, response: bytes },
      "request for x.wasm failed with status 404",
    ],
    ["no body", { status: 0, response: null }, "request for x.wasm failed with status 0"],
    ["a network error", { status: 0, response: null, fail: true }, "request for x.wasm failed"],
  ])("fails when the fallback gets %s", async (_case, answer, message) => {
    FakeXhr.answers = [answer];
    await expect(
      loadAsset("x.wasm", { fetchFn: refuse, createXhr: () => new FakeXhr() }),
    ).rejects.toThrow(new RegExp(`^${message.replace(/\./g, "\\.")}$`));
  });
});
