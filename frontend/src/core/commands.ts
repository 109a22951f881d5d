import { invoke } from "../ipc";

/**
 * The commands this front end calls, with their arguments as the core's
 * command table reads them: each key in camelCase, the table's name for its
 * type, and whether it may be left out (or sent as null). A test holds this
 * list against the contract the C++ build writes, so the two cannot drift.
 */
export interface ArgSpec {
  readonly type: string;
  readonly optional?: boolean;
}

export const COMMANDS = {
  app_version: {},
  get_locale: {},
  set_general_settings: { minimizeToTray: { type: "bool" }, confirmOnQuit: { type: "bool" } },
  engine_status: {},
  bridge_status: {},
  list_models: {},
  list_install_queue: {},
  install_model: {
    repoOrUrl: { type: "string" },
    expectedSha256: { type: "string", optional: true },
    downloadMmproj: { type: "bool", optional: true },
  },
  set_ctx_length: { modelId: { type: "string" }, ctxLength: { type: "u32" } },
} as const satisfies Record<string, Record<string, ArgSpec>>;

export type CommandName = keyof typeof COMMANDS;

/** What each command resolves with; records not read by a page yet stay `unknown`. */
export interface CommandResults {
  app_version: string;
  get_locale: string;
  set_general_settings: null;
  engine_status: unknown;
  bridge_status: unknown;
  list_models: unknown[];
  list_install_queue: unknown[];
  install_model: string;
  set_ctx_length: unknown;
}

// Every command has a result type and every result type a command.
const resultsCoverCommands: [Exclude<CommandName, keyof CommandResults>, Exclude<keyof CommandResults, CommandName>] extends [
  never,
  never,
]
  ? true
  : false = true;
void resultsCoverCommands;

type ValueOf<T extends string> = T extends "string" | "path"
  ? string
  : T extends "bool"
    ? boolean
    : T extends "u32" | "u64"
      ? number
      : T extends "string[]" | "path[]"
        ? string[]
        : unknown;

type Spec<N extends CommandName> = (typeof COMMANDS)[N];
type OptionalKeys<S> = { [K in keyof S]: S[K] extends { optional: true } ? K : never }[keyof S];
type RequiredKeys<S> = Exclude<keyof S, OptionalKeys<S>>;
type TypeOf<S, K extends keyof S> = S[K] extends { type: infer T extends string } ? ValueOf<T> : never;

/** The argument object of command `N`. */
export type ArgsOf<N extends CommandName> = {
  [K in RequiredKeys<Spec<N>>]: TypeOf<Spec<N>, K>;
} & {
  [K in OptionalKeys<Spec<N>>]?: TypeOf<Spec<N>, K> | null;
};

/** Runs a declared command with its typed arguments. */
export function command<N extends CommandName>(name: N, args: ArgsOf<N>): Promise<CommandResults[N]> {
  return invoke<CommandResults[N]>(name, args as Record<string, unknown>);
}
