import { useCallback, useEffect, useRef, useState } from "react";
import { commandError, type ErrorContext } from "../../core";

/** What a section shows under its fields after its last action. */
export type Outcome =
  | { status: "idle" }
  | { status: "busy" }
  | { status: "saved" }
  | { status: "error"; message: string; hint?: string };

export interface RunOptions {
  hint?: string; // shown with the sentence of a refusal
  reloadAfter?: boolean; // read the section again afterwards (default)
  quiet?: boolean; // success shows nothing: the action stored nothing
  context?: ErrorContext; // "settings": a change the core keeps in memory when its save fails
}

/** An action that answers this stored nothing (a cancelled picker): no "Saved". */
export const QUIET = Symbol("quiet");

/**
 * A section's load and its actions: only the newest load may fill the fields, one action runs at a time,
 * and each action ends in "Saved" or the sentence for its error (with the field's hint on a refusal).
 */
export function useSection<T>(load: () => Promise<T>) {
  const [data, setData] = useState<T | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [outcome, setOutcome] = useState<Outcome>({ status: "idle" });
  const latest = useRef(0);
  const loadRef = useRef(load);
  loadRef.current = load;

  const reload = useCallback(() => {
    const id = ++latest.current;
    return loadRef.current().then(
      (v) => {
        if (id !== latest.current) return;
        setData(v);
        setLoadError(undefined);
      },
      (e: unknown) => id === latest.current && setLoadError(commandError(e)),
    );
  }, []);

  useEffect(() => {
    void reload();
    return () => {
      latest.current++;
    };
  }, [reload]);

  const run = useCallback(
    async (action: () => Promise<unknown>, options: RunOptions = {}): Promise<boolean> => {
      const { hint, reloadAfter = true } = options;
      setOutcome({ status: "busy" });
      try {
        const result = await action();
        setOutcome(options.quiet || result === QUIET ? { status: "idle" } : { status: "saved" });
        if (reloadAfter) await reload();
        return true;
      } catch (e) {
        const invalid = typeof e === "object" && e !== null && (e as { kind?: unknown }).kind === "invalid_input";
        setOutcome({ status: "error", message: commandError(e, options.context), hint: invalid ? hint : undefined });
        // A refusal changed nothing: the fields keep what the user typed, to correct it. Any other failure may
        // leave the change in the core's memory (a file that could not be written): show what it holds.
        if (reloadAfter && !invalid) await reload();
        return false;
      }
    },
    [reload],
  );

  return { data, setData, loadError, outcome, setOutcome, run, reload, busy: outcome.status === "busy" };
}
