import { useEffect } from "react";
import { Page } from "../components/Page";
import { status, unlessUnbuilt } from "../core";
import {
  EngineCard,
  HostCard,
  ImagesCard,
  LiveCard,
  PhonesCard,
  TodayCard,
  useFirstHandshakeBanner,
} from "./home/cards";
import { useBootDone } from "./home/live";
import "./home.css";

const quiet = () => undefined;

/**
 * Tells the core whether the live status is on screen: true while the page shows and the window is not
 * hidden, false when it leaves. Each time it shows, the host is measured afresh.
 */
function useStatusVisible(ready: boolean) {
  useEffect(() => {
    if (!ready) return;
    const apply = () => {
      const visible = !document.hidden;
      void unlessUnbuilt(status.setVisible(visible)).catch(quiet);
      if (visible) void unlessUnbuilt(status.measure()).catch(quiet);
    };
    apply();
    document.addEventListener("visibilitychange", apply);
    return () => {
      document.removeEventListener("visibilitychange", apply);
      void unlessUnbuilt(status.setVisible(false)).catch(quiet);
    };
  }, [ready]);
}

export function HomePage() {
  const ready = useBootDone();
  useStatusVisible(ready);
  return (
    <Page title="Home" lead="Your private AI server at a glance.">
      {ready ? (
        <Cards />
      ) : (
        <div className="home-grid" aria-busy="true" aria-label="Loading">
          {[0, 1, 2].map((i) => (
            <div key={i} className="card home-card">
              <div className="home-card__skeleton" data-testid="skeleton" />
            </div>
          ))}
        </div>
      )}
    </Page>
  );
}

function Cards() {
  const [celebrate, dismiss] = useFirstHandshakeBanner();
  return (
    <>
      {celebrate && (
        <div className="card home-banner" role="status">
          <span>Your first phone is connected. Chats from it now run on this computer.</span>
          <button className="button button--quiet" type="button" onClick={dismiss}>
            Dismiss
          </button>
        </div>
      )}
      <div className="home-grid">
        <EngineCard />
        <PhonesCard />
        <HostCard />
        <LiveCard />
        <TodayCard />
        <ImagesCard />
      </div>
    </>
  );
}
