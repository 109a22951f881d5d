import { useSyncExternalStore } from "react";
import { confirmedQuit } from "../core";

// Asked for by the tray's Quit (the core's "confirm:quit") and by the title bar's Close; one dialog for both.
let asking = false;
const listeners = new Set<() => void>();

function setAsking(value: boolean): void {
  if (asking === value) return;
  asking = value;
  for (const l of [...listeners]) l();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Opens the quit question; asking again while it shows changes nothing. */
export function askToQuit(): void {
  setAsking(true);
}

/** Lets tests start from a fresh page load. */
export function resetQuitDialogForTests(): void {
  asking = false;
}

export function QuitDialog() {
  const open = useSyncExternalStore(subscribe, () => asking);
  if (!open) return null;

  // The core exits while it answers, so the answer rarely arrives; a refusal leaves the question up.
  const quit = () => {
    confirmedQuit().catch((e: unknown) => console.warn("confirmed_quit failed", e));
  };

  return (
    <div className="dialog-backdrop">
      <div
        className="card dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="quit-title"
        aria-describedby="quit-detail"
      >
        <h2 id="quit-title" className="card__title">
          Quit?
        </h2>
        <p id="quit-detail">Phones lose the link and loaded models stop.</p>
        <div className="section__actions">
          <button className="button" type="button" onClick={() => setAsking(false)} autoFocus>
            Cancel
          </button>
          <button className="button" type="button" onClick={quit}>
            Quit
          </button>
        </div>
      </div>
    </div>
  );
}
