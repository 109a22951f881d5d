import { useEffect, useState } from "react";
import { bootOnce } from "../../boot";
import { unlessUnbuilt, useEvent, type EventName } from "../../core";

/** A figure read once from the core and kept current by its event. */
export interface LiveFigure<T> {
  value: T | undefined;
  /** The core does not provide it in this version. */
  unbuilt: boolean;
  error: unknown;
  loading: boolean;
}

/**
 * The event store's last payload of `event`, asked again when the component mounts: `snapshot` is a core
 * call whose answer seeds the store (the store keeps whichever of answer and event is newer), so the figure
 * shows what the core knows now, never only what changed since the page loaded.
 */
export function useLive<T>(event: EventName, snapshot: () => Promise<T>): LiveFigure<T> {
  const latest = useEvent(event);
  const [answer, setAnswer] = useState<{ unbuilt: boolean }>();
  const [error, setError] = useState<unknown>(undefined);

  useEffect(() => {
    let live = true;
    unlessUnbuilt(snapshot()).then(
      (value) => live && setAnswer({ unbuilt: value === undefined }),
      (e: unknown) => live && setError(e),
    );
    return () => {
      live = false;
    };
    // Asked once per mount: a new `snapshot` function each render is the same question.
  }, [event]);

  const value = latest?.payload as T | undefined;
  return {
    value,
    unbuilt: value === undefined && answer?.unbuilt === true,
    error: value === undefined ? error : undefined,
    loading: value === undefined && answer === undefined && error === undefined,
  };
}

/**
 * True once the app's start-up calls are done. Pages ask for their figures only then: every event is
 * subscribed by that time, so nothing sent between a snapshot and its answer is missed.
 */
export function useBootDone(): boolean {
  const [done, setDone] = useState(false);
  useEffect(() => {
    let live = true;
    void bootOnce().then(() => live && setDone(true));
    return () => {
      live = false;
    };
  }, []);
  return done;
}
