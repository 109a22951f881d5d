import { useEffect, useState } from "react";
import { bootOnce } from "../../boot";
import { lastEvent, unlessUnbuilt, useEvent, type EventName } from "../../core";

/** A figure read once from the core and kept current by its event. */
export interface LiveFigure<T> {
  value: T | undefined;
  /** The core does not provide it in this version. */
  unbuilt: boolean;
  error: unknown;
  loading: boolean;
}

/**
 * The snapshot answer, unless an event came after the call went out: then the event is newer and wins,
 * whichever of the two arrives first. Events that came before the call lose to the answer.
 */
export function useLive<T>(event: EventName, snapshot: () => Promise<T>): LiveFigure<T> {
  const latest = useEvent(event);
  const [answer, setAnswer] = useState<{ value: T | undefined; seqAtCall: number; unbuilt: boolean }>();
  const [error, setError] = useState<unknown>(undefined);

  useEffect(() => {
    let live = true;
    const seqAtCall = lastEvent(event)?.seq ?? 0;
    unlessUnbuilt(snapshot()).then(
      (value) => live && setAnswer({ value, seqAtCall, unbuilt: value === undefined }),
      (e: unknown) => live && setError(e),
    );
    return () => {
      live = false;
    };
    // Asked once per mount: a new `snapshot` function each render is the same question.
  }, [event]);

  const eventWins = latest !== undefined && (answer === undefined || latest.seq > answer.seqAtCall);
  const value = eventWins ? (latest.payload as T) : answer?.value;
  return {
    value,
    unbuilt: !eventWins && answer?.unbuilt === true,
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
