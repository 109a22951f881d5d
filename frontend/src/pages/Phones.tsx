import { useCallback, useEffect, useRef, useState } from "react";
import { Page } from "../components/Page";
import {
  commandError,
  isIpcError,
  latestOnly,
  onEvent,
  phones,
  reasonSentence,
  settings,
  type BridgeState,
  type PairedDevice,
  type PairingBundle,
} from "../core";
import { QrCode } from "./phones/QrCode";
import { useLinkStatus } from "./phones/linkStatus";
import { afterComparedPhoneLeft, afterPairingFailed, type Step } from "./phones/pairingSteps";
import { keyringBlock, pairingBlock, pairingNotice } from "./phones/pairingReadiness";
import { onPairingRequest, takePairingRequest } from "./phones/pairRequest";

export const LINK_FAILED =
  "The phone link couldn't start; the port may be busy or the bind address wrong";
export const ATTESTATION_NOTE = "reported by the phone, not verified";

const STATE_TEXT: Record<BridgeState, string> = {
  idle: "Off",
  starting: "Starting…",
  waiting_for_peer: "On, waiting for a phone",
  connected: "On, phone connected",
  stopping: "Stopping…",
  failed: "Couldn't start",
};

function record(p: unknown): Record<string, unknown> {
  return p && typeof p === "object" ? (p as Record<string, unknown>) : {};
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/**
 * The link card's address line, by one rule from the settings (never from whichever pairing code happens to
 * be out), so it reads the same at every start with the same settings; the line above it says whether the
 * link is on. An empty bind address listens on all addresses, as the link treats it.
 */
export function addressLine(configured: { port: number; bind: string | null }): string {
  return `Address: port ${configured.port} on ${configured.bind?.trim() || "all addresses"}`;
}

function lastSeen(unix: number): string {
  if (!unix) return "never";
  return new Date(unix * 1000).toLocaleString();
}

// ---- Link ---------------------------------------------------------------------------------------

function LinkCard({ link }: { link: ReturnType<typeof useLinkStatus> }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const [configured, setConfigured] = useState<{ port: number; bind: string | null }>();

  useEffect(() => {
    let live = true;
    settings.get().then(
      (r) => live && setConfigured({ port: r.backend_port, bind: r.bridge_bind_address }),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const act = async (start: boolean) => {
    setBusy(true);
    setError(undefined);
    try {
      link.set(await (start ? phones.start() : phones.stop()));
    } catch (e) {
      setError(commandError(e));
    } finally {
      setBusy(false);
    }
  };

  const state = link.status?.state;
  const running = state === "waiting_for_peer" || state === "connected";
  // Waiting, but no phone can get in: Home's words for why stand in place of the state.
  const unreachable = state === "waiting_for_peer" ? keyringBlock(link.status) : undefined;
  const address = configured ? addressLine(configured) : undefined;

  return (
    <section className="card phones-section" aria-labelledby="phones-link">
      <h2 id="phones-link" className="card__title">
        Phone link
      </h2>
      <p className={unreachable ? "section__status--error" : undefined}>
        <span className={`link-state link-state--${unreachable ? "blocked" : (state ?? "unknown")}`} aria-hidden="true" />
        {unreachable ? unreachable.why : state ? STATE_TEXT[state] : link.error ? commandError(link.error) : "Reading…"}
      </p>
      {state === "failed" && <p className="section__status section__status--error">{LINK_FAILED}</p>}
      {address && <p className="muted">{address}</p>}
      <div className="section__actions">
        {running ? (
          <button type="button" className="button" disabled={busy} onClick={() => void act(false)}>
            Stop
          </button>
        ) : (
          <button type="button" className="button" disabled={busy} onClick={() => void act(true)}>
            Start
          </button>
        )}
        {busy && <span className="spinner" aria-label="Working" />}
      </div>
      {error && <p className="section__status section__status--error">{error}</p>}
    </section>
  );
}

// ---- Pairing dialog -----------------------------------------------------------------------------

function secondsLeft(expires: number): number {
  return Math.max(0, expires - Math.floor(Date.now() / 1000));
}

export function PairingDialog({
  onClose,
  onPaired,
}: {
  onClose: () => void;
  onPaired: () => void;
}) {
  const [bundle, setBundle] = useState<PairingBundle>();
  const [step, setStep] = useState<Step>({ kind: "loading" });
  const shown = useRef(step);
  shown.current = step;
  const [left, setLeft] = useState(0);
  const [busy, setBusy] = useState(false);
  const newest = useRef(latestOnly()).current;
  const closing = useRef(false);
  const finished = useRef(false);
  const paired = useRef(onPaired);
  paired.current = onPaired;
  // The shown code's expiry, for the event handlers.
  const expiresAt = useRef<number | undefined>(undefined);

  const newCode = useCallback(() => {
    setStep({ kind: "loading" });
    newest(phones.newCode()).then(
      (b) => {
        expiresAt.current = b.expires_at_unix;
        setBundle(b);
        setLeft(secondsLeft(b.expires_at_unix));
        setStep({ kind: "waiting" });
      },
      (e: unknown) => setStep({ kind: "failed", message: commandError(e) }),
    );
  }, [newest]);

  // Events first, then the code, so nothing the phone does in between is missed.
  useEffect(() => {
    const offs = [
      onEvent("pairing:handshake_started", () => setStep((s) => (s.kind === "waiting" ? { kind: "found" } : s))),
      onEvent("pairing:fingerprint_ready", (p) => {
        const r = record(p);
        const compare: Step = { kind: "compare", deviceId: text(r.device_id), fingerprint: text(r.fingerprint) };
        // Known at once, not at the next render: a failure that arrives before it must see the comparison.
        shown.current = compare;
        setStep(compare);
      }),
      onEvent("pairing:done", () => {
        finished.current = true;
        setStep({ kind: "done" });
        paired.current();
      }),
      onEvent("pairing:failed", (p) => {
        if (closing.current) return;
        const reason = text(record(p).reason);
        const codeValid = () => expiresAt.current !== undefined && secondsLeft(expiresAt.current) > 0;
        const current = shown.current;
        if (current.kind === "compare") {
          // The comparison stays while its phone is paired; one the core took back is gone.
          const id = current.deviceId;
          phones.list().then(
            (list) => {
              if (list.some((d) => d.id === id)) return;
              setStep((s) => (s.kind === "compare" && s.deviceId === id ? afterComparedPhoneLeft(reason, codeValid()) : s));
            },
            () => undefined,
          );
          return;
        }
        setStep((s) => afterPairingFailed(s, reason, codeValid()));
      }),
    ];
    newCode();
    return () => offs.forEach((off) => off());
  }, [newCode]);

  useEffect(() => {
    if (!bundle) return;
    const timer = setInterval(() => setLeft(secondsLeft(bundle.expires_at_unix)), 1000);
    return () => clearInterval(timer);
  }, [bundle]);

  // Why the last phone found didn't pair, until the next phone is found or a new code is made.
  const notice = step.kind === "waiting" ? step.notice : undefined;

  const close = () => {
    closing.current = true;
    void phones.cancelPairing().catch(() => undefined);
    onClose();
  };
  const closeNow = useRef(close);
  closeNow.current = close;

  // Taken off the screen by the page (pairing became unavailable meanwhile): the code out goes with it, as
  // on Close, rather than staying valid for the rest of its minute.
  useEffect(
    () => () => {
      if (!closing.current && !finished.current) void phones.cancelPairing().catch(() => undefined);
    },
    [],
  );

  // Escape closes the dialog as Close does, whatever it shows and wherever the focus is.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || closing.current) return;
      e.preventDefault();
      closeNow.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const matches = async (deviceId: string) => {
    setBusy(true);
    try {
      await phones.confirm(deviceId);
      setStep({ kind: "done" });
      onPaired();
    } catch (e) {
      // The phone may have confirmed first, which clears the desktop's mark: listed means paired.
      const listed = isIpcError(e) && e.kind === "pairing_expired" && (await phones.list().catch(() => [])).some((d) => d.id === deviceId);
      if (listed) {
        setStep({ kind: "done" });
        onPaired();
      } else {
        setStep({ kind: "failed", message: commandError(e) });
      }
    } finally {
      setBusy(false);
    }
  };

  const mismatch = async (deviceId: string) => {
    setBusy(true);
    try {
      await phones.reject(deviceId);
      setStep({ kind: "failed", message: reasonSentence("fingerprint_mismatch") });
      onPaired();
    } catch (e) {
      setStep({ kind: "failed", message: commandError(e) });
    } finally {
      setBusy(false);
    }
  };

  const expired = bundle !== undefined && left === 0 && (step.kind === "waiting" || step.kind === "found");

  return (
    <div className="dialog-backdrop">
      <div className="card dialog" role="dialog" aria-modal="true" aria-labelledby="pairing-title">
        <h2 id="pairing-title" className="card__title">
          Pair a phone
        </h2>
        {step.kind === "loading" && (
          <p className="section__status">
            <span className="spinner" /> Making a code…
          </p>
        )}
        {bundle && (step.kind === "waiting" || step.kind === "found") && !expired && (
          <div className="pairing">
            <QrCode text={bundle.payload} label="Pairing QR code" />
            <p>Scan this code with the Quorva app on your phone.</p>
            <p className="muted">
              This computer's fingerprint: <span className="mono">{bundle.fingerprint}</span>
            </p>
            <p className="muted" aria-live="polite">
              Code valid for {left} s
            </p>
            {step.kind === "found" && <p aria-live="polite">Phone found</p>}
            {notice && (
              <p className="muted" role="status">
                {notice}
              </p>
            )}
          </div>
        )}
        {expired && (
          <div className="pairing">
            <p>Code expired</p>
            <button type="button" className="button" onClick={newCode}>
              New code
            </button>
          </div>
        )}
        {step.kind === "compare" && (
          <div className="pairing">
            <p>
              Check that your phone shows <span className="mono">{step.fingerprint}</span>
            </p>
            <div className="section__actions">
              <button type="button" className="button" disabled={busy} onClick={() => void matches(step.deviceId)}>
                Matches
              </button>
              <button type="button" className="button" disabled={busy} onClick={() => void mismatch(step.deviceId)}>
                Doesn't match
              </button>
            </div>
          </div>
        )}
        {step.kind === "done" && <p className="section__status section__status--ok">Paired. The phone is ready to use.</p>}
        {step.kind === "failed" && (
          <div className="pairing">
            <p className="section__status section__status--error">{step.message}</p>
            <button type="button" className="button" onClick={newCode}>
              New code
            </button>
          </div>
        )}
        <div className="section__actions">
          <button type="button" className="button" onClick={close}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- Paired phones ------------------------------------------------------------------------------

function DeviceRow({
  device,
  online,
  run,
}: {
  device: PairedDevice;
  online: boolean;
  run: (action: () => Promise<unknown>) => Promise<boolean>;
}) {
  const [renaming, setRenaming] = useState<string>();
  const [confirmRemove, setConfirmRemove] = useState(false);
  const name = device.display_name;
  return (
    <li className="device" aria-label={name}>
      <div className="device__main">
        <span className="device__name">{name}</span>
        <span className={online ? "badge badge--online" : "badge"}>{online ? "Online" : "Offline"}</span>
      </div>
      <div className="muted device__meta">
        Fingerprint <span className="mono">{device.fingerprint || "unknown"}</span> · last seen {lastSeen(device.last_seen_unix)}
      </div>
      {device.attestation && (
        <div className="muted device__meta">
          Attestation: {device.attestation.verdict} on {device.attestation.platform} ({ATTESTATION_NOTE})
        </div>
      )}
      {renaming !== undefined ? (
        <form
          className="section__actions"
          onSubmit={(e) => {
            e.preventDefault();
            void run(() => phones.rename(device.id, renaming)).then((ok) => ok && setRenaming(undefined));
          }}
        >
          <label className="field">
            New name
            <input type="text" autoFocus value={renaming} maxLength={200} onChange={(e) => setRenaming(e.target.value)} />
          </label>
          <button type="submit" className="button">
            Save name
          </button>
          <button type="button" className="button" onClick={() => setRenaming(undefined)}>
            Cancel
          </button>
        </form>
      ) : confirmRemove ? (
        <div className="section__actions" role="group" aria-label="Confirm removal">
          <span>Remove {name}? It can pair again with a new code.</span>
          <button type="button" className="button" onClick={() => void run(() => phones.remove(device.id))}>
            Remove phone
          </button>
          <button type="button" className="button" onClick={() => setConfirmRemove(false)}>
            Keep
          </button>
        </div>
      ) : (
        <div className="section__actions">
          <button type="button" className="button" onClick={() => setRenaming(name)}>
            Rename
          </button>
          <button type="button" className="button" onClick={() => setConfirmRemove(true)}>
            Remove
          </button>
        </div>
      )}
    </li>
  );
}

interface Lists {
  devices: PairedDevice[];
  blocked: string[];
}

export function PhonesPage() {
  const link = useLinkStatus();
  const [lists, setLists] = useState<Lists>();
  const [loadError, setLoadError] = useState<{ text: string; keyring: boolean }>();
  const [actionError, setActionError] = useState<string>();
  const [pairing, setPairing] = useState(false);
  const [confirmForget, setConfirmForget] = useState(false);
  const [liveOnline, setLiveOnline] = useState<Map<string, boolean>>(new Map());
  const newest = useRef(latestOnly()).current;

  const reload = useCallback(
    () =>
      newest(Promise.all([phones.list(), phones.blocked()])).then(
        ([devices, blocked]) => {
          setLists({ devices, blocked });
          setLoadError(undefined);
        },
        (e: unknown) => setLoadError({ text: commandError(e), keyring: isIpcError(e) && e.kind === "storage_error" }),
      ),
    [newest],
  );

  useEffect(() => {
    void reload();
    const mark = (online: boolean) => (p: unknown) => {
      const id = text(record(p).device_id);
      if (!id) return;
      setLiveOnline((m) => new Map(m).set(id, online));
      void reload();
    };
    const offs = [
      onEvent("device:online", mark(true)),
      onEvent("device:offline", mark(false)),
      onEvent("pairing:revoked_peer_blocked", () => void reload()),
      onPairingRequest(() => takePairingRequest() && setPairing(true)),
    ];
    if (takePairingRequest()) setPairing(true);
    return () => offs.forEach((off) => off());
  }, [reload]);

  // The stored flag is stale after a crash: the link's peer list and the live events decide.
  const peers = new Set((link.status?.peers ?? []).map((p) => p.device_id));
  const isOnline = (id: string) => liveOnline.get(id) ?? peers.has(id);

  const run = async (action: () => Promise<unknown>): Promise<boolean> => {
    setActionError(undefined);
    try {
      await action();
      await reload();
      return true;
    } catch (e) {
      setActionError(commandError(e));
      return false;
    }
  };

  const devices = lists?.devices ?? [];
  // A code that cannot pair is never shown: the reason and the way out stand in place of Pair.
  const blocked = pairingBlock(link.status);
  const notice = pairingNotice(link.status);
  // A request from elsewhere (Home, the tray) waits for the core's answer, which alone says whether a phone
  // can pair; when it can't, the request ends here and the page shows why.
  const known = link.answered;
  // A keyring that can't be used is the reason itself: its sentence stands alone, and a list the keyring
  // keeps is said to be out of reach instead of its generic failure.
  const listError = loadError && !(loadError.keyring && blocked?.blockedKeys) ? loadError.text : undefined;
  const blockedKeysError = loadError ? (loadError.keyring && blocked?.blockedKeys) || loadError.text : undefined;
  useEffect(() => {
    if (pairing && known && blocked) setPairing(false);
  }, [pairing, known, blocked]);
  return (
    <Page title="Phones" lead="Pair your phone to chat with your models from anywhere on your network.">
      <div className="phones-grid">
        <LinkCard link={link} />

        <section className="card phones-section phones-section--wide" aria-labelledby="phones-paired">
          <h2 id="phones-paired" className="card__title">
            Paired phones
          </h2>
          {!lists && !loadError && (
            <p className="section__status">
              <span className="spinner" /> Loading…
            </p>
          )}
          {listError && <p className="section__status section__status--error">{listError}</p>}
          {lists && devices.length === 0 && <p>No phones paired yet</p>}
          {devices.length > 0 && (
            <ul className="device-list">
              {devices.map((d, i) => (
                <DeviceRow key={`${d.id}-${i}`} device={d} online={isOnline(d.id)} run={run} />
              ))}
            </ul>
          )}
          {blocked && (
            <div className="pairing-blocked" role="status" aria-label="Pairing unavailable">
              <p className="section__status section__status--error">{blocked.why}</p>
              <p>{blocked.fix}</p>
            </div>
          )}
          <div className="section__actions">
            {!blocked && (
              <button type="button" className="button" onClick={() => setPairing(true)}>
                Pair
              </button>
            )}
            {devices.length > 0 &&
              (confirmForget ? (
                <span role="group" aria-label="Confirm forget all" className="section__actions">
                  <span>Forget every phone? Each must pair again.</span>
                  <button type="button" className="button" onClick={() => void run(phones.forgetAll).then(() => setConfirmForget(false))}>
                    Forget all phones
                  </button>
                  <button type="button" className="button" onClick={() => setConfirmForget(false)}>
                    Keep
                  </button>
                </span>
              ) : (
                <button type="button" className="button" onClick={() => setConfirmForget(true)}>
                  Forget all
                </button>
              ))}
          </div>
          {actionError && <p className="section__status section__status--error">{actionError}</p>}
          {/* Below the actions, so Pair keeps its place while the note comes and goes. */}
          {notice && (
            <div className="pairing-notice" role="note" aria-label="Pairings not kept">
              <p className="section__status">{notice.why}</p>
              <p>{notice.fix}</p>
            </div>
          )}
        </section>

        <section className="card phones-section" aria-labelledby="phones-blocked">
          <h2 id="phones-blocked" className="card__title">
            Blocked keys
          </h2>
          {!lists && !loadError && (
            <p className="section__status">
              <span className="spinner" /> Loading…
            </p>
          )}
          {!lists && blockedKeysError && <p className="section__status">{blockedKeysError}</p>}
          {lists && lists.blocked.length === 0 && <p className="muted">No blocked keys</p>}
          <ul className="device-list">
            {(lists?.blocked ?? []).map((fp) => (
              <li key={fp} className="section__actions">
                <span className="mono">{fp}</span>
                <button type="button" className="button" aria-label={`Unblock ${fp}`} onClick={() => void run(() => phones.unblock(fp))}>
                  Unblock
                </button>
              </li>
            ))}
          </ul>
        </section>
      </div>
      {pairing && known && !blocked && <PairingDialog onClose={() => setPairing(false)} onPaired={() => void reload()} />}
    </Page>
  );
}
