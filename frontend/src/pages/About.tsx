import { useCallback, useEffect, useRef, useState } from "react";
import { appVersion, commandError } from "../core";

type State = { status: "loading" } | { status: "ready"; version: string } | { status: "error"; message: string };

export function About() {
  const [state, setState] = useState<State>({ status: "loading" });

  // Only the latest request may set the state; unmounting drops them all.
  const latest = useRef(0);

  const load = useCallback(() => {
    const id = ++latest.current;
    setState({ status: "loading" });
    appVersion().then(
      (v) => id === latest.current && setState({ status: "ready", version: String(v) }),
      (e: unknown) => id === latest.current && setState({ status: "error", message: commandError(e) }),
    );
  }, []);

  useEffect(() => {
    load();
    return () => {
      latest.current++;
    };
  }, [load]);

  return (
    <section className="card" aria-labelledby="about-title" aria-busy={state.status === "loading"}>
      <h2 id="about-title" className="card__title">
        About
      </h2>
      <div className="about">
        <img className="about__glyph" src="/brand/quorva-glyph.svg" alt="" width="40" height="40" />
        <div>
          <p className="about__name">Quorva Desktop</p>
          {state.status === "loading" && (
            <p className="about__status muted" role="status">
              <span className="spinner" aria-hidden="true" /> Reading the version…
            </p>
          )}
          {state.status === "ready" && (
            <p className="about__version">
              Version <span data-testid="app-version">{state.version}</span>
            </p>
          )}
          {state.status === "error" && (
            <div className="about__error" role="alert">
              <p>The version couldn't be read. {state.message}</p>
              <button type="button" className="button" onClick={load}>
                Retry
              </button>
            </div>
          )}
          <p className="muted about__blurb">A private AI server for your phone, running on this computer.</p>
        </div>
      </div>
    </section>
  );
}
