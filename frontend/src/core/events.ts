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
// Readers of the store (`useEvent`): told of every new last payload, a snapshot's answer included.
const watchers = new Map<EventName, Set<() => void>>();
let seq = 0;

function changed(name: EventName): void {
  for (const w of [...(watchers.get(name) ?? [])]) w();
}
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
      changed(name);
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

/**
 * Makes a snapshot call's answer the last payload of `name`, the event that carries the same state, so every
 * reader shows it from its first frame, also after the page loaded again (the core sends status events only
 * on change). An event that came after the call went out is newer and wins, and so does a later call's
 * answer that arrived first: answers come in completion order. An answer of null or undefined (a figure this
 * version does not provide) leaves the store as it was. Resolves as the call does; `onEvent` handlers are not
 * told, since no event came.
 */
export function seedFrom<E extends EventName, T extends EventPayloads[E] | null | undefined>(
  name: E,
  call: Promise<T>,
): Promise<T> {
  const asked = ++seq;
  return call.then((answer) => {
    if (answer !== null && answer !== undefined && (last.get(name)?.seq ?? 0) < asked) {
      last.set(name, { payload: answer, seq: ++seq });
      changed(name);
    }
    return answer;
  });
}

/** The last payload of `name` in a component, an event's or a snapshot's; it renders again on each new one. */
export function useEvent<E extends EventName>(name: E): Last<EventPayloads[E]> | undefined {
  return useSyncExternalStore(
    (onChange) => {
      let set = watchers.get(name);
      if (!set) watchers.set(name, (set = new Set()));
      set.add(onChange);
      return () => set.delete(onChange);
    },
    () => last.get(name) as Last<EventPayloads[E]> | undefined,
  );
}

/** Lets tests start from a fresh page load. */
export function resetEventStoreForTests(): void {
  for (const u of unlisten ?? []) u();
  unlisten = undefined;
  last.clear();
  handlers.clear();
  watchers.clear();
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
