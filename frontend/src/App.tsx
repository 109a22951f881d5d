import { useEffect, type ReactElement } from "react";
import { bootOnce } from "./boot";
import { NavRail } from "./components/NavRail";
import { askToQuit, QuitDialog } from "./components/QuitDialog";
import { SettingsNotice } from "./components/SettingsNotice";
import { TitleBar } from "./components/TitleBar";
import { currentPath, navigate, useRoute, type RouteId } from "./router";
import { ImagesPage } from "./pages/Images";
import { addImageDownloadAdapters } from "./core/imageDownloads";
import { DiscoverPage } from "./pages/Discover";
import { DiagnosticsPage } from "./pages/Diagnostics";
import { HomePage } from "./pages/Home";
import { DownloadsPage } from "./pages/Downloads";
import { startDownloads } from "./core/downloads";
import { PhonesPage } from "./pages/Phones";
import { requestPairing } from "./pages/phones/pairRequest";
import { onEvent } from "./core";
import { ModelsPage } from "./pages/Models";
import { SettingsPage } from "./pages/Settings";

const PAGES: Record<RouteId, () => ReactElement> = {
  home: HomePage,
  models: ModelsPage,
  discover: DiscoverPage,
  downloads: DownloadsPage,
  phones: PhonesPage,
  images: ImagesPage,
  settings: SettingsPage,
  diagnostics: DiagnosticsPage,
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

  // The tray's Quit with confirm-on-quit on: the core waits for the user's answer.
  useEffect(() => onEvent("confirm:quit", askToQuit), []);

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
          <Current />
        </main>
      </div>
      <QuitDialog />
    </div>
  );
}
