import { beforeEach, describe, expect, it } from "vitest";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { EVENTS, lastEvent, latestOnly, onEvent, resetEventStoreForTests, startEventStore } from "./events";

describe("the event store", () => {
  beforeEach(() => resetEventStoreForTests());

  it("subscribes once to every event and keeps each last payload", () => {
    const bridge = new FakeBridge().install();
    startEventStore();
    startEventStore();
    expect(bridge.handlers.size).toBe(EVENTS.length);
    for (const set of bridge.handlers.values()) expect(set.size).toBe(1);

    expect(lastEvent("model_list_changed")).toBeUndefined();
    bridge.emit("model_list_changed", [1]);
    bridge.emit("model_list_changed", [1, 2]);
    bridge.emit("bridge_status:changed", { state: "idle" });
    expect(lastEvent("model_list_changed")?.payload).toEqual([1, 2]);
    expect(lastEvent("bridge_status:changed")?.payload).toEqual({ state: "idle" });
    // Two equal payloads are still two events.
    const before = lastEvent("model_list_changed")!.seq;
    bridge.emit("model_list_changed", [1, 2]);
    expect(lastEvent("model_list_changed")!.seq).toBeGreaterThan(before);
  });

  it("hands later payloads to handlers until they stop", () => {
    const bridge = new FakeBridge().install();
    startEventStore();
    const got: unknown[] = [];
    const stop = onEvent("confirm:quit", (p) => got.push(p));
    bridge.emit("confirm:quit", null);
    stop();
    bridge.emit("confirm:quit", null);
    expect(got).toEqual([null]);
  });

  it("drops an older answer that settles after a newer one", async () => {
    const latest = latestOnly();
    const first = deferred<string>();
    const second = deferred<string>();
    const seen: string[] = [];
    void latest(first.promise).then((v) => seen.push(v));
    void latest(second.promise).then((v) => seen.push(v));
    second.resolve("new");
    await flush();
    first.resolve("old");
    await flush();
    expect(seen).toEqual(["new"]);
  });
});
