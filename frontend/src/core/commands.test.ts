import { describe, expect, it } from "vitest";
import { IPC_ERROR_CAUSES, IPC_ERROR_KINDS } from "../ipc";
import { FakeBridge } from "../test/fakeBridge";
import { commandMismatches, CONTRACT_ENV, loadContract, type Contract } from "../test/commandContract";
import { command, COMMANDS } from "./commands";

const source = loadContract();
if (!source.found) console.warn(`command contract check skipped: ${source.reason}`);

describe.skipIf(!source.found)("the declared commands against the core's command table", () => {
  const contract = (source as { contract: Contract }).contract;

  it("declares only commands the core has, with its argument keys, types and optionality", () => {
    expect(commandMismatches(COMMANDS, contract)).toEqual([]);
  });

  it("knows exactly the core's IpcError kinds and the causes a browsing error may name", () => {
    expect([...IPC_ERROR_KINDS].sort()).toEqual([...contract.ipcErrorKinds].sort());
    expect([...IPC_ERROR_CAUSES]).toEqual(contract.ipcErrorCauses);
  });

  it("reads a contract of the whole table", () => {
    const names = contract.commands.map((c) => c.name);
    expect(names).toHaveLength(119);
    expect(new Set(names).size).toBe(names.length);
  });
});

describe("the contract check", () => {
  const contract: Contract = {
    commands: [
      { name: "get_locale", kind: "async", args: [] },
      {
        name: "install_model",
        kind: "async",
        args: [
          { key: "repoOrUrl", type: "string", optional: false },
          { key: "downloadMmproj", type: "bool", optional: true },
        ],
      },
    ],
    ipcErrorKinds: ["not_implemented"],
    ipcErrorCauses: [],
    events: [],
  };

  it.each<[string, Record<string, Record<string, { type: string; optional?: boolean }>>, string[]]>([
    ["agreement", { get_locale: {}, install_model: { repoOrUrl: { type: "string" }, downloadMmproj: { type: "bool", optional: true } } }, []],
    ["an unknown command", { get_locales: {} }, ["get_locales: not a command of the core"]],
    [
      "a renamed key",
      { install_model: { repoOrURL: { type: "string" }, downloadMmproj: { type: "bool", optional: true } } },
      ["install_model.repoOrURL: the core reads no such argument", "install_model.repoOrUrl: read by the core, not declared here"],
    ],
    [
      "another type",
      { install_model: { repoOrUrl: { type: "string[]" }, downloadMmproj: { type: "bool", optional: true } } },
      ["install_model.repoOrUrl: type string[], the core reads string"],
    ],
    [
      "optionality",
      { install_model: { repoOrUrl: { type: "string", optional: true }, downloadMmproj: { type: "bool" } } },
      ["install_model.repoOrUrl: required in the core", "install_model.downloadMmproj: optional in the core"],
    ],
  ])("finds %s", (_, declared, problems) => {
    expect(commandMismatches(declared, contract)).toEqual(problems);
  });

  it("fails when the named contract is missing and skips only without one", () => {
    expect(() => loadContract({ [CONTRACT_ENV]: "/nonexistent/command-contract.json" }, "/")).toThrow(
      /does not exist/,
    );
    const none = loadContract({}, "/nonexistent/frontend");
    expect(none.found).toBe(false);
  });
});

describe("command", () => {
  it("sends the declared name and the arguments as given", async () => {
    const bridge = new FakeBridge().answer("install_model", "install-1").install();
    await expect(command("install_model", { repoOrUrl: "a/b:m.gguf", expectedSha256: null })).resolves.toBe("install-1");
    expect(bridge.calls).toEqual([{ cmd: "install_model", args: { repoOrUrl: "a/b:m.gguf", expectedSha256: null } }]);
  });
});
