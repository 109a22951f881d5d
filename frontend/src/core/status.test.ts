import { describe, expect, it } from "vitest";

import { formatBytes } from "./status";

describe("formatBytes", () => {
  it.each([
    [77, "77 B"],
    [1234, "1 KB"],
    [5 * 1024 ** 2, "5 MB"],
    [4683074240, "4.4 GB"],
    [-1, "—"],
    [Number.NaN, "—"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
