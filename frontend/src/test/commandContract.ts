/// <reference types="node" />
// Reading the command contract the C++ build writes (build/command-contract.json)
// and comparing the front end's declared commands with it.
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { ArgSpec } from "../core/commands";

export interface ContractArg {
  key: string;
  type: string;
  optional: boolean;
}

export interface Contract {
  commands: { name: string; kind: "sync" | "async"; args: ContractArg[] }[];
  ipcErrorKinds: string[];
}

/** The environment variable CTest sets to the contract's path. */
export const CONTRACT_ENV = "QUORVA_COMMAND_CONTRACT";

export type ContractSource =
  | { found: true; path: string; contract: Contract }
  | { found: false; reason: string };

/**
 * The contract named by QUORVA_COMMAND_CONTRACT, or else the one in the
 * default build folder beside frontend/. A path that is set must exist.
 */
export function loadContract(env: NodeJS.ProcessEnv = process.env, cwd: string = process.cwd()): ContractSource {
  const named = env[CONTRACT_ENV];
  const path = named && named !== "" ? named : resolve(cwd, "..", "build", "command-contract.json");
  if (!existsSync(path)) {
    if (named) throw new Error(`${CONTRACT_ENV} names ${path}, which does not exist`);
    return {
      found: false,
      reason: `no command contract at ${path}: build the project (cmake --build build) or set ${CONTRACT_ENV}`,
    };
  }
  return { found: true, path, contract: JSON.parse(readFileSync(path, "utf8")) as Contract };
}

/** Every way the declared commands differ from the contract; empty when they agree. */
export function commandMismatches(
  declared: Record<string, Record<string, ArgSpec>>,
  contract: Contract,
): string[] {
  const problems: string[] = [];
  const byName = new Map(contract.commands.map((c) => [c.name, c]));
  for (const [name, args] of Object.entries(declared)) {
    const native = byName.get(name);
    if (!native) {
      problems.push(`${name}: not a command of the core`);
      continue;
    }
    const nativeArgs = new Map(native.args.map((a) => [a.key, a]));
    for (const [key, spec] of Object.entries(args)) {
      const a = nativeArgs.get(key);
      if (!a) {
        problems.push(`${name}.${key}: the core reads no such argument`);
        continue;
      }
      if (a.type !== spec.type) problems.push(`${name}.${key}: type ${spec.type}, the core reads ${a.type}`);
      if (a.optional !== (spec.optional ?? false))
        problems.push(`${name}.${key}: ${a.optional ? "optional" : "required"} in the core`);
    }
    for (const a of native.args)
      if (!(a.key in args)) problems.push(`${name}.${a.key}: read by the core, not declared here`);
  }
  return problems;
}
