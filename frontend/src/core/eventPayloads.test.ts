import { describe, expect, it } from "vitest";
import { eventMismatches, loadContract, type Contract, type DeclaredEvent } from "../test/commandContract";
import { EVENT_SHAPES } from "./eventPayloads";
import { EVENTS } from "./events";

const source = loadContract();
if (!source.found) console.warn(`event contract check skipped: ${source.reason}`);

describe.skipIf(!source.found)("the declared events against the core's", () => {
  const contract = (source as { contract: Contract }).contract;

  it("declares exactly the core's events, with their payload forms and members", () => {
    expect(eventMismatches(EVENT_SHAPES, contract)).toEqual([]);
  });

  it("subscribes to each of them", () => {
    expect([...EVENTS].sort()).toEqual(contract.events.map((e) => e.name).sort());
  });
});

describe("the event contract check", () => {
  const contract: Contract = {
    commands: [],
    ipcErrorKinds: [],
    ipcErrorCauses: [],
    events: [
      { name: "confirm:quit", payload: ["null"], keys: [] },
      {
        name: "model_install:queued",
        payload: ["object"],
        keys: [
          { key: "id", optional: false },
          { key: "name", optional: true },
        ],
      },
      { name: "model_install:done", payload: ["object", "string"], keys: [{ key: "id", optional: false }] },
    ],
  };
  const agreeing: Record<string, DeclaredEvent> = {
    "confirm:quit": { forms: ["null"], keys: {} },
    "model_install:queued": { forms: ["object"], keys: { id: "required", name: "optional" } },
    "model_install:done": { forms: ["string", "object"], keys: { id: "required" } },
  };
  const changed = (name: string, shape: DeclaredEvent | undefined) => {
    const out = { ...agreeing };
    if (shape) out[name] = shape;
    else delete out[name];
    return out;
  };

  it.each<[string, Record<string, DeclaredEvent>, string[]]>([
    ["agreement, forms in any order", agreeing, []],
    [
      "an event the core does not send",
      { ...agreeing, "confirm:quitting": { forms: ["null"], keys: {} } },
      ["confirm:quitting: not an event of the core"],
    ],
    ["an event the page does not declare", changed("confirm:quit", undefined), ["confirm:quit: sent by the core, not declared here"]],
    [
      "another form",
      changed("model_install:done", { forms: ["object"], keys: { id: "required" } }),
      ["model_install:done: payload object, the core sends object|string"],
    ],
    [
      "a renamed member",
      changed("model_install:queued", { forms: ["object"], keys: { ID: "required", name: "optional" } }),
      ["model_install:queued.ID: the core sends no such member", "model_install:queued.id: sent by the core, not declared here"],
    ],
    [
      "optionality",
      changed("model_install:queued", { forms: ["object"], keys: { id: "optional", name: "required" } }),
      ["model_install:queued.id: required in the core", "model_install:queued.name: optional in the core"],
    ],
  ])("finds %s", (_, declared, problems) => {
    expect(eventMismatches(declared, contract)).toEqual(problems);
  });
});
