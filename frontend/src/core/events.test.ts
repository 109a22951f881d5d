import { beforeEach, describe, expect, it } from "vitest";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { EVENTS, lastEvent, latestOnly, onEvent, resetEventStoreForTests, seedFrom, startEventStore } from "./events";
import { phones } from "./phones";
import { status } from "./status";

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

  describe("a snapshot's answer seeds its event", () => {
    const READY = { ready: true, percent: 100, stage: "ready", error: null };
    const WARMING = { ready: false, percent: 40, stage: "warming", error: null };

    // Each step: "ask" sends a call, "answer N" settles call N, "event" sends the event.
    it.each<[string, string[], unknown]>([
      ["an answer with no event stands", ["ask", "answer 0"], READY],
      ["an event before the call loses to the answer", ["event", "ask", "answer 0"], READY],
      ["an event after the call beats its late answer", ["ask", "event", "answer 0"], WARMING],
      ["an event after the answer replaces it", ["ask", "answer 0", "event"], WARMING],
      ["an older call's late answer loses to a newer call's", ["ask", "ask", "answer 1", "answer 0"], READY],
    ])("%s", async (_, steps, shown) => {
      const bridge = new FakeBridge().install();
      startEventStore();
      const calls: ReturnType<typeof deferred<unknown>>[] = [];
      for (const step of steps) {
        if (step === "ask") {
          const d = deferred<unknown>();
          calls.push(d);
          void seedFrom("engine_status:changed", d.promise as Promise<never>);
        } else if (step === "event") bridge.emit("engine_status:changed", WARMING);
        else {
          const n = Number(step.split(" ")[1]);
          // The older of two calls answers with what was true when it was asked.
          calls[n]!.resolve(n === 0 && steps.filter((s) => s === "ask").length > 1 ? WARMING : READY);
        }
        await flush();
      }
      expect(lastEvent("engine_status:changed")?.payload).toEqual(shown);
    });

    it("leaves the store alone on an unbuilt figure or a failed call, and tells no event handler", async () => {
      new FakeBridge().install();
      startEventStore();
      const heard: unknown[] = [];
      onEvent("system_metrics:tick", (p) => heard.push(p));
      await seedFrom("system_metrics:tick", Promise.resolve(null));
      await seedFrom("system_metrics:tick", Promise.reject({ kind: "io_error" })).catch(() => undefined);
      expect(lastEvent("system_metrics:tick")).toBeUndefined();
      await seedFrom("system_metrics:tick", Promise.resolve({ free_ram_bytes: 1 } as never));
      expect(lastEvent("system_metrics:tick")?.payload).toEqual({ free_ram_bytes: 1 });
      expect(heard).toEqual([]);
    });

    it.each<[string, () => Promise<unknown>, string, string]>([
      ["engine_status", () => status.engine(), "engine_status", "engine_status:changed"],
      ["bridge_status", () => phones.status(), "bridge_status", "bridge_status:changed"],
      ["start_bridge", () => phones.start(), "start_bridge", "bridge_status:changed"],
      ["stop_bridge", () => phones.stop(), "stop_bridge", "bridge_status:changed"],
      ["runtime_counters_snapshot", () => status.counters(), "runtime_counters_snapshot", "runtime_counters:changed"],
      ["system_metrics_snapshot", () => status.measure(), "system_metrics_snapshot", "system_metrics:tick"],
      ["image_runner_status", () => status.runner(), "image_runner_status", "image_runner_install:done"],
    ])("%s seeds its event", async (_, call, command, event) => {
      const answer = { marker: command };
      new FakeBridge().answer(command, answer).install();
      startEventStore();
      await call();
      expect(lastEvent(event as "engine_status:changed")?.payload).toEqual(answer);
    });
  });
});
