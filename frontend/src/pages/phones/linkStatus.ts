import { useEffect, useState } from "react";
import { latestOnly, phones, useEvent, type BridgeStatus, type PairingReadiness } from "../../core";

const newest = latestOnly();

function asStatus(p: unknown): BridgeStatus | undefined {
  if (p && typeof p === "object" && "state" in p && Array.isArray((p as BridgeStatus).peers)) return p as BridgeStatus;
  return undefined;
}

/**
 * The link's status as the event store has it: the last answer of a status call (or of Start and Stop), or
 * a newer "bridge_status:changed". `refresh` asks again (an older answer arriving late is dropped). `answered`
 * turns true once the core answered a status call (or refused one): before that the status, if any, is the
 * last event's, which leaves out whether a phone can pair.
 */
export function useLinkStatus() {
  const latest = asStatus(useEvent("bridge_status:changed")?.payload);
  // The event leaves out whether a phone can pair: the key store's part stays as the last answer gave it.
  const [pairing, setPairing] = useState<PairingReadiness | undefined>(undefined);
  const [error, setError] = useState<unknown>(undefined);
  const [answered, setAnswered] = useState(false);

  const set = (s: BridgeStatus) => {
    if (s.pairing) setPairing(s.pairing);
    setError(undefined);
    setAnswered(true);
  };

  const refresh = () =>
    newest(phones.status()).then(set, (e: unknown) => {
      setError(e);
      setAnswered(true);
    });

  useEffect(() => {
    void refresh();
  }, []);

  // A failed link's reason holds only while the link is still failed; the link's part follows the state.
  const kept = latest?.state !== "failed" && pairing?.reason === "link_failed" ? undefined : pairing;
  const status = latest && { ...latest, pairing: latest.pairing ?? kept };
  return { status, error, answered, set, refresh };
}
