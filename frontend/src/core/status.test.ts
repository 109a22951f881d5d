import { describe, expect, it } from "vitest";

import { formatBytes } from "./status";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [3, "3 B"],
    [77, "77 B"],
    [1023, "1023 B"],
    [1024, "1 KiB"],
    [1234, "1 KiB"],
    [60 * 1024, "60 KiB"],
    [1024 ** 2 - 1, "1 MiB"], // not "1024 KiB"
    [1024 ** 2, "1 MiB"],
    [5 * 1024 ** 2, "5 MiB"],
    [1024 ** 3 - 1, "1.0 GiB"], // not "1024 MiB"
    [4683074240, "4.4 GiB"],
    [-1, "—"],
    [Number.NaN, "—"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
