import { useEffect, useState } from "react";
import { lastEvent, latestOnly, onEvent, phones, type BridgeStatus } from "../../core";

const newest = latestOnly();

function asStatus(p: unknown): BridgeStatus | undefined {
  if (p && typeof p === "object" && "state" in p && Array.isArray((p as BridgeStatus).peers)) return p as BridgeStatus;
  return undefined;
}

/**
 * The link's status: the answer of a status call, then every "bridge_status:changed". `refresh` asks again
 * (an older answer arriving late is dropped); commands that answer a status hand it to `set`. `answered`
 * turns true once the core answered a status call (or refused one): before that the status, if any, is the
 * last event's, which leaves out whether a phone can pair.
 */
export function useLinkStatus() {
  const [status, setStatus] = useState<BridgeStatus | undefined>(() => asStatus(lastEvent("bridge_status:changed")?.payload));
  const [error, setError] = useState<unknown>(undefined);
  const [answered, setAnswered] = useState(false);

  const refresh = () =>
    newest(phones.status()).then(
      (s) => {
        setStatus(s);
        setError(undefined);
        setAnswered(true);
      },
      (e: unknown) => {
        setError(e);
        setAnswered(true);
      },
    );

  useEffect(() => {
    // The event leaves out whether a phone can pair: the key store's part stays as the last answer gave it
    // (the link's part follows the state the event carries).
    const off = onEvent("bridge_status:changed", (p) => {
      const s = asStatus(p);
      if (!s) return;
      setStatus((prev) => {
        const kept = prev?.pairing?.reason === "link_failed" ? undefined : prev?.pairing;
        return { ...s, pairing: s.pairing ?? kept };
      });
    });
    void refresh();
    return off;
  }, []);

  // A command's answer is a status call's answer too.
  const set = (s: BridgeStatus) => {
    setStatus(s);
    setAnswered(true);
  };

  return { status, error, answered, set, refresh };
}
