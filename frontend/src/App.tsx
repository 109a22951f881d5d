// The pages' style sheets stay in the entry's one sheet, in this order and before the shell's own (imported
// after the app in main.tsx), so the cascade does not depend on which page's code has loaded.
import "./pages/images/images.css";
import "./pages/discover.css";
import "./pages/home.css";
import "./pages/downloads/downloads.css";
import "./pages/models/drawer.css";
import "./pages/models.css";
import { lazy, Suspense, useEffect, type ComponentType } from "react";
import { bootOnce } from "./boot";
import { NavRail } from "./components/NavRail";
import { SettingsNotice } from "./components/SettingsNotice";
import { TitleBar } from "./components/TitleBar";
import { currentPath, navigate, useRoute, type RouteId } from "./router";
import { addImageDownloadAdapters } from "./core/imageDownloads";
import { HomePage } from "./pages/Home";
import { startDownloads } from "./core/downloads";
import { requestPairing } from "./pages/phones/pairRequest";
import { onEvent } from "./core";

// Only Home's code is in the entry script, so the window's first page parses and runs less; each other
// page's code is fetched from the embedded assets the first time it is shown.
function page<K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K) {
  return lazy(() => load().then((m) => ({ default: m[name] })));
}

const PAGES: Record<RouteId, ComponentType> = {
  home: HomePage,
  models: page(() => import("./pages/Models"), "ModelsPage"),
  discover: page(() => import("./pages/Discover"), "DiscoverPage"),
  downloads: page(() => import("./pages/Downloads"), "DownloadsPage"),
  phones: page(() => import("./pages/Phones"), "PhonesPage"),
  images: page(() => import("./pages/Images"), "ImagesPage"),
  settings: page(() => import("./pages/Settings"), "SettingsPage"),
  diagnostics: page(() => import("./pages/Diagnostics"), "DiagnosticsPage"),
};

export function App() {
  const route = useRoute();

  useEffect(() => {
    bootOnce().then(({ locale }) => {
      if (locale.ok && typeof locale.value === "string" && locale.value !== "") {
        document.documentElement.lang = locale.value;
      }
      // The queue's rows (paused downloads restored at start included) for the page and the rail's badge.
      addImageDownloadAdapters();
      void startDownloads();
    });
  }, []);

  // The tray's "Pair another device": Phones, with its pairing dialog open.
  useEffect(
    () =>
      onEvent("tray:pair_another_device", () => {
        requestPairing();
        navigate("/phones");
      }),
    [],
  );

  // Paths that name no page show Home; make the address say so.
  useEffect(() => {
    if (currentPath() !== route.path) navigate(route.path, { replace: true });
  }, [route]);

  const Current = PAGES[route.id];
  return (
    <div className="app">
      <TitleBar />
      <div className="app__body">
        <NavRail active={route.id} />
        <main className="app__main" id="main">
          <SettingsNotice />
          <Suspense fallback={null}>
            <Current />
          </Suspense>
        </main>
      </div>
    </div>
  );
}
