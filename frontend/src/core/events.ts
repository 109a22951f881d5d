import { useSyncExternalStore } from "react";
import { listen } from "../ipc";
import { EVENT_SHAPES, type EventName, type EventPayloads } from "./eventPayloads";

export type { EventName, EventPayloads } from "./eventPayloads";

/** Every event the core sends the page. */
export const EVENTS = Object.keys(EVENT_SHAPES) as readonly EventName[];

type Handler = (payload: unknown) => void;

/**
 * One event's last payload, with a counter that tells two equal payloads apart. The payload is typed as
 * the core declares it; it is still outside input, so readers check what they use.
 */
export interface Last<P = unknown> {
  payload: P;
  seq: number;
}

const last = new Map<EventName, Last>();
const handlers = new Map<EventName, Set<Handler>>();
let seq = 0;
let unlisten: (() => void)[] | undefined;

/**
 * Subscribes once to every event, before the page asks for any snapshot, so nothing sent in between is
 * lost. Later calls do nothing.
 */
export function startEventStore(): void {
  if (unlisten) return;
  unlisten = EVENTS.map((name) =>
    listen(name, (payload) => {
      last.set(name, { payload, seq: ++seq });
      for (const h of [...(handlers.get(name) ?? [])]) h(payload);
    }),
  );
}

/** The last payload of `name`, if one came since the store started. */
export function lastEvent<E extends EventName>(name: E): Last<EventPayloads[E]> | undefined {
  return last.get(name) as Last<EventPayloads[E]> | undefined;
}

/** Calls `handler` with each later payload of `name`; returns the function that stops it. */
export function onEvent<E extends EventName>(name: E, handler: (payload: EventPayloads[E]) => void): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  const h = handler as Handler;
  set.add(h);
  return () => set.delete(h);
}

/** The last payload of `name` in a component; it renders again on each new one. */
export function useEvent<E extends EventName>(name: E): Last<EventPayloads[E]> | undefined {
  return useSyncExternalStore(
    (changed) => onEvent(name, changed),
    () => last.get(name) as Last<EventPayloads[E]> | undefined,
  );
}

/** Lets tests start from a fresh page load. */
export function resetEventStoreForTests(): void {
  for (const u of unlisten ?? []) u();
  unlisten = undefined;
  last.clear();
  handlers.clear();
  seq = 0;
}

/**
 * Keeps only the newest of overlapping requests: `run(p)` resolves as `p` does while no later `run` was
 * started, and never settles otherwise, so an older answer that arrives late is dropped.
 */
export function latestOnly(): <T>(p: Promise<T>) => Promise<T> {
  let current = 0;
  return <T,>(p: Promise<T>) => {
    const id = ++current;
    return new Promise<T>((resolve, reject) => {
      p.then(
        (v) => id === current && resolve(v),
        (e: unknown) => id === current && reject(e),
      );
    });
  };
}
