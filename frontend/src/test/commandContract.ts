/// <reference types="node" />
// Reading the command contract the C++ build writes (build/command-contract.json)
// and comparing the front end's declared commands and events with it.
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { ArgSpec } from "../core/commands";
import type { PayloadForm } from "../core/eventPayloads";

export interface ContractArg {
  key: string;
  type: string;
  optional: boolean;
}

export interface ContractEvent {
  name: string;
  payload: PayloadForm[];
  keys: { key: string; optional: boolean }[];
}

export interface Contract {
  commands: { name: string; kind: "sync" | "async"; args: ContractArg[] }[];
  ipcErrorKinds: string[];
  ipcErrorCauses: string[];
  events: ContractEvent[];
}

/** An event as the page declares it: its payload's forms, and each member required or optional. */
export interface DeclaredEvent {
  readonly forms: readonly PayloadForm[];
  readonly keys: Readonly<Record<string, "required" | "optional">>;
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

/**
 * Every way the declared events differ from the contract's; empty when they agree. The page hears every
 * event the core sends, so one the core sends and the page does not declare is a mismatch too.
 */
export function eventMismatches(declared: Readonly<Record<string, DeclaredEvent>>, contract: Contract): string[] {
  const problems: string[] = [];
  const byName = new Map(contract.events.map((e) => [e.name, e]));
  for (const [name, shape] of Object.entries(declared)) {
    const native = byName.get(name);
    if (!native) {
      problems.push(`${name}: not an event of the core`);
      continue;
    }
    const forms = [...shape.forms].sort().join("|");
    const nativeForms = [...native.payload].sort().join("|");
    if (forms !== nativeForms) problems.push(`${name}: payload ${forms}, the core sends ${nativeForms}`);
    const nativeKeys = new Map(native.keys.map((k) => [k.key, k]));
    for (const [key, member] of Object.entries(shape.keys)) {
      const k = nativeKeys.get(key);
      if (!k) {
        problems.push(`${name}.${key}: the core sends no such member`);
        continue;
      }
      if (k.optional !== (member === "optional"))
        problems.push(`${name}.${key}: ${k.optional ? "optional" : "required"} in the core`);
    }
    for (const k of native.keys)
      if (!(k.key in shape.keys)) problems.push(`${name}.${k.key}: sent by the core, not declared here`);
  }
  for (const e of contract.events)
    if (!(e.name in declared)) problems.push(`${e.name}: sent by the core, not declared here`);
  return problems;
}
