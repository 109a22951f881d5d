import type { Outcome } from "./useSection";

export function SectionStatus({ outcome, loadError }: { outcome: Outcome; loadError?: string }) {
  if (loadError)
    return (
      <p className="section__status section__status--error" role="alert">
        Couldn't read these settings. {loadError}
      </p>
    );
  switch (outcome.status) {
    case "idle":
      return null;
    case "busy":
      return (
        <p className="section__status muted" role="status">
          <span className="spinner" aria-hidden="true" /> Saving…
        </p>
      );
    case "saved":
      return (
        <p className="section__status section__status--ok" role="status">
          Saved
        </p>
      );
    case "error":
      return (
        <p className="section__status section__status--error" role="alert">
          {outcome.message}
          {outcome.hint ? ` ${outcome.hint}` : ""}
        </p>
      );
  }
}
